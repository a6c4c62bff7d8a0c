/*
 * Gathers the descriptors of objects and raw handles into one epoll queue, which Wait builds on
 * its first call and keeps until another object is added. Wait leaves its results in events_ and
 * count_. Both EventFor overloads then look a descriptor up there through Consume, so they answer
 * for the latest Wait.
 */
#include "logging/wait_set.h"

#include <unistd.h>

#include <cerrno>

namespace Logging {

WaitableObjects::WaitableObjects() : events_(32) {}

WaitableObjects::~WaitableObjects() { CloseQueue(); }

void WaitableObjects::CloseQueue() {
  if (queue_ >= 0) ::close(queue_);
  queue_ = -1;
  count_ = 0;
}

WaitableObjects& WaitableObjects::operator+=(std::shared_ptr<WaitableObject> object) {
  objects_.push_back(std::move(object));
  CloseQueue();
  return *this;
}

void WaitableObjects::AttachWaitableObject(WaitableHandle handle) { handles_.push_back(handle); }

bool WaitableObjects::Wait(int timeout) {
  std::vector<int> fds;
  for (const auto& object : objects_) fds.push_back(object->GetHandle());
  for (const auto& handle : handles_) fds.push_back(handle.fd);
  if (fds.empty()) return false;
  if (queue_ < 0) {
    queue_ = epoll_create1(EPOLL_CLOEXEC);
    if (queue_ < 0) return false;
    for (const int fd : fds) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      // A descriptor listed twice gives EEXIST and stays registered once. Another failure drops
      // the half-built queue, so the next Wait starts over.
      if (epoll_ctl(queue_, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
        CloseQueue();
        return false;
      }
    }
  }
  const int got = epoll_wait(queue_, events_.data(), static_cast<int>(events_.size()), timeout < 0 ? -1 : timeout);
  if (got < 0) {
    count_ = 0;
    // A signal counts as a wait without events, so a caller's loop goes on.
    return errno == EINTR;
  }
  count_ = got;
  return true;
}

bool WaitableObjects::Consume(int fd) {
  for (int i = 0; i < count_; ++i) {
    if (events_[i].data.fd == fd) {
      events_[i].data.fd = -1;
      return true;
    }
  }
  return false;
}

bool WaitableObjects::EventFor(const WaitableObject* object) {
  for (const auto& held : objects_) {
    if (held.get() == object) return Consume(held->GetHandle());
  }
  return false;
}

bool WaitableObjects::EventFor(WaitableHandle handle) {
  for (const auto& held : handles_) {
    if (held.fd == handle.fd) return Consume(handle.fd);
  }
  return false;
}

}  // namespace Logging
