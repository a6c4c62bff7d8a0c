#include "mac_helper_tool/tool/deadlines.h"

#include <utility>

namespace Harbrix {

void Deadlines::Arm(std::chrono::milliseconds after, std::function<void()> expire) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return;
    due_.emplace(Clock::now() + after, std::move(expire));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_one();
}

void Deadlines::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
    due_.clear();
    thread = std::move(thread_);
  }
  cv_.notify_one();
  if (thread.joinable()) thread.join();
}

void Deadlines::Run() {
  std::unique_lock<std::mutex> l(m_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(l);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the wait reads its time again after every wake-up, when the entry may be gone.
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      cv_.wait_until(l, when);
      continue;
    }
    std::function<void()> expire = std::move(first->second);
    due_.erase(first);
    // Outside the lock: the action answers a caller, and new actions are armed meanwhile.
    l.unlock();
    expire();
    l.lock();
  }
}

}  // namespace Harbrix
