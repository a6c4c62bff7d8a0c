// Small pieces shared by the core library's pthread-based primitives.
#pragma once

#include <pthread.h>
#include <time.h>

namespace Common {
namespace Internal {

// Holds a raw pthread mutex for a scope.
class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~PthreadLock() { pthread_mutex_unlock(&m_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// A condition variable whose timed waits run on the monotonic clock, so that a change of the
// wall clock neither shortens nor stretches a time-out.
inline void InitMonotonicCondition(pthread_cond_t& cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &attr);
  pthread_condattr_destroy(&attr);
}

// The monotonic time milliseconds from now, for timed waits on such a condition.
inline timespec MonotonicDeadline(unsigned int milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace Internal
}  // namespace Common
