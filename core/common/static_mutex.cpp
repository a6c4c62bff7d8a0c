#include "core/common/static_mutex.h"

#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>

#include "core/common/thread_id.h"

namespace Common {

namespace {

constexpr uint64_t kReplacing = ~uint64_t{0};

struct WaitSignal {
  sem_t semaphore;
};

template <typename T>
std::atomic_ref<T> Atomic(T& field) {
  return std::atomic_ref<T>(field);
}

void Idle() { sched_yield(); }

// The wait signal, made and published on first use; two threads that race here share the
// winner's and the loser destroys its own.
WaitSignal* TakeSignal(uint64_t& signal) {
  for (;;) {
    uint64_t value = Atomic(signal).load(std::memory_order_acquire);
    while (value == kReplacing) {
      Idle();
      value = Atomic(signal).load(std::memory_order_acquire);
    }
    if (value != 0) return reinterpret_cast<WaitSignal*>(value);
    auto* fresh = new WaitSignal;
    sem_init(&fresh->semaphore, 0, 0);
    uint64_t expected = 0;
    if (Atomic(signal).compare_exchange_strong(expected, reinterpret_cast<uint64_t>(fresh),
                                               std::memory_order_acq_rel)) {
      return fresh;
    }
    sem_destroy(&fresh->semaphore);
    delete fresh;
    if (expected != kReplacing) return reinterpret_cast<WaitSignal*>(expected);
  }
}

}  // namespace

// After destruction the owner drops the wait signal whenever nobody waits for it. A waiter has
// counted itself in holders before it looks at the signal, so one that is about to use it is
// always seen here.
void StaticMutex::DropSignalIfUnused() {
  uint64_t old = Atomic(signal_).exchange(kReplacing, std::memory_order_acq_rel);
  if (Atomic(holders_).load(std::memory_order_acquire) > depth_) {
    Atomic(signal_).store(old, std::memory_order_release);
    return;
  }
  Atomic(signal_).store(0, std::memory_order_release);
  if (old != 0 && old != kReplacing) {
    auto* s = reinterpret_cast<WaitSignal*>(old);
    sem_destroy(&s->semaphore);
    delete s;
  }
}

// The owner field is written with plain atomic stores: only a thread that owns the mutex can
// read its own identity there, so no ordering is needed beyond the count's.
void StaticMutex::Lock() {
  const uint64_t self = GetCurrentThreadId();
  const int64_t before = Atomic(holders_).fetch_add(1, std::memory_order_acq_rel);
  if (before == 0) {
    depth_ = 1;
    Atomic(owner_).store(self, std::memory_order_relaxed);
  } else if (Atomic(owner_).load(std::memory_order_relaxed) == self) {
    ++depth_;
  } else {
    WaitSignal* s = TakeSignal(signal_);
    // A wake-up given before this wait is kept in the semaphore's count.
    while (sem_wait(&s->semaphore) != 0 && errno == EINTR) {
    }
    depth_ = 1;
    Atomic(owner_).store(self, std::memory_order_relaxed);
  }
  if (destroyed_ == 1) DropSignalIfUnused();
}

void StaticMutex::Unlock() {
  if (--depth_ > 0) {
    Atomic(holders_).fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  Atomic(owner_).store(0, std::memory_order_relaxed);
  if (Atomic(holders_).fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) return;
  sem_post(&TakeSignal(signal_)->semaphore);
}

StaticMutex::~StaticMutex() {
  Lock();
  destroyed_ = 1;
  DropSignalIfUnused();
  Unlock();
}

bool StaticMutex::HasWaitSignal() const {
  return Atomic(const_cast<uint64_t&>(signal_)).load(std::memory_order_acquire) != 0;
}

}  // namespace Common
