#include "core/common/event.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/pthread_helpers.h"

namespace Common {
namespace Internal {

namespace {
Event* const kTimedOut = reinterpret_cast<Event*>(~uintptr_t{0});

void InitRecursive(pthread_mutex_t& m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
}

using Lock = PthreadLock;
}  // namespace

// One waiting call, on the waiting thread's stack; several events may hold it. Lock order: an
// event's mutex before a waiter's.
struct EventWaiter {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  Event* woken_by = nullptr;  // the event that claimed it, or kTimedOut

  EventWaiter() {
    InitMonotonicCondition(cond);
    InitRecursive(mutex);
  }
  ~EventWaiter() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
  }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Claims the waiter for event when nobody has; true when it did.
  bool Claim(Event* event) {
    {
      Lock lock(mutex);
      if (woken_by != nullptr) return false;
      woken_by = event;
    }
    // Signalled after the waiter's mutex is free, so the woken thread does not block on it.
    // The waiter cannot return (and take its condition with it) before it has taken the
    // claiming event's mutex, which the caller holds.
    pthread_cond_signal(&cond);
    return true;
  }

  // Waits until an event claims the waiter or the time is up; a timed-out waiter is marked so
  // that no later Set picks it. Returns the claiming event or null.
  Event* WaitForClaim(unsigned int milliseconds) {
    Lock lock(mutex);
    if (woken_by == nullptr && milliseconds == kWaitInfinite) {
      while (woken_by == nullptr) pthread_cond_wait(&cond, &mutex);
    } else if (woken_by == nullptr && milliseconds != 0) {
      const timespec deadline = MonotonicDeadline(milliseconds);
      while (woken_by == nullptr) {
        if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT) break;
      }
    }
    if (woken_by == nullptr) woken_by = kTimedOut;
    return woken_by == kTimedOut ? nullptr : woken_by;
  }
};

namespace {
class EventHelper final : public WaitForAnyEventHelper {
 public:
  explicit EventHelper(Event* event) : event_(event) {}
  Event* GetEvent() override { return event_; }

 private:
  Event* event_;
};
}  // namespace

}  // namespace Internal

WaitForAnyEventHelper::~WaitForAnyEventHelper() = default;

int WaitForAnyEventHelper::GetHandle() { return GetEvent()->GetHandle(); }

unsigned int WaitForAnyEventImpl(WaitForAnyEventHelper** helpers, unsigned int count) {
  return WaitForAnyEventImpl(helpers, count, kWaitInfinite);
}

unsigned int WaitForAnyEventImpl(WaitForAnyEventHelper** helpers, unsigned int count, unsigned int milliseconds) {
  struct DeleteHelpers {
    WaitForAnyEventHelper** helpers;
    unsigned int count;
    ~DeleteHelpers() {
      for (unsigned int i = 0; i < count; ++i) delete helpers[i];
    }
  } delete_helpers{helpers, count};
  if (count == 0) return kWaitNoEvent;

  Internal::EventWaiter waiter;
  std::vector<Internal::WaiterLink> links(count);
  std::vector<Event*> events(count, nullptr);
  Event* claimed_here = nullptr;
  unsigned int registered = 0;
  for (; registered < count;) {
    const unsigned int i = registered++;
    if (helpers[i] == nullptr) continue;
    Event* event = helpers[i]->GetEvent();
    events[i] = event;
    links[i].waiter = &waiter;
    Internal::Lock lock(event->mutex_);
    event->Register(&links[i]);
    if (event->state_) {
      // Already set: take it unless a concurrent Set has claimed the waiter meanwhile; either
      // way the later events are not touched.
      Internal::Lock waiter_lock(waiter.mutex);
      if (waiter.woken_by == nullptr) {
        event->SetState(event->manual_reset_);
        waiter.woken_by = event;
        claimed_here = event;
      }
      break;
    }
  }
  Event* winner = claimed_here ? claimed_here : waiter.WaitForClaim(milliseconds);
  unsigned int result = kWaitNoEvent;
  for (unsigned int i = 0; i < registered; ++i) {
    if (events[i] == nullptr) continue;
    {
      Internal::Lock lock(events[i]->mutex_);
      events[i]->Unregister(&links[i]);
    }
    if (result == kWaitNoEvent && events[i] == winner) result = i;
  }
  return result;
}

}  // namespace Common

Event::Event(bool manual_reset, bool initially_set) : manual_reset_(manual_reset), state_(initially_set) {
  Common::Internal::InitRecursive(mutex_);
}

Event::~Event() {
  pthread_mutex_destroy(&mutex_);
  if (descriptor_ >= 0) close(descriptor_);
}

void Event::Register(Common::Internal::WaiterLink* link) {
  link->next = nullptr;
  link->prev = last_;
  if (last_ != nullptr)
    last_->next = link;
  else
    first_ = link;
  last_ = link;
}

void Event::Unregister(Common::Internal::WaiterLink* link) {
  if (link->prev != nullptr)
    link->prev->next = link->next;
  else
    first_ = link->next;
  if (link->next != nullptr)
    link->next->prev = link->prev;
  else
    last_ = link->prev;
  link->prev = link->next = nullptr;
}

void Event::SetState(bool set) {
  if (set == state_) return;
  state_ = set;
  if (descriptor_ < 0) return;
  uint64_t value = 1;
  if (set) {
    while (write(descriptor_, &value, sizeof value) < 0 && errno == EINTR) {
    }
  } else {
    while (read(descriptor_, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
}

void Event::Set() {
  Common::Internal::Lock lock(mutex_);
  if (state_) return;
  bool set = true;
  for (Common::Internal::WaiterLink* link = first_; link != nullptr; link = link->next) {
    if (link->waiter->Claim(this) && !manual_reset_) {
      set = false;  // exactly one waiter consumes an auto-reset event
      break;
    }
  }
  SetState(set);
}

void Event::Reset() {
  Common::Internal::Lock lock(mutex_);
  SetState(false);
}

bool Event::Wait(unsigned int milliseconds) {
  // The waiter is made only when the call has to wait.
  std::optional<Common::Internal::EventWaiter> waiter;
  Common::Internal::WaiterLink link{nullptr, nullptr, nullptr};
  {
    Common::Internal::Lock lock(mutex_);
    if (state_) {
      SetState(manual_reset_);
      return true;
    }
    if (milliseconds == 0) return false;
    link.waiter = &waiter.emplace();
    Register(&link);
  }
  Event* by = waiter->WaitForClaim(milliseconds);
  // Always under the mutex, also when claimed: that orders the claiming Set's last touch of this
  // event before the return, so the caller may destroy the event as soon as Wait returns.
  Common::Internal::Lock lock(mutex_);
  Unregister(&link);
  return by == this;
}

Common::WaitForAnyEventHelper* Event::GetWaitForAnyEventHelper() { return new Common::Internal::EventHelper(this); }

int Event::GetHandle() {
  Common::Internal::Lock lock(mutex_);
  if (descriptor_ < 0) {
    descriptor_ = eventfd(state_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return descriptor_;
}
