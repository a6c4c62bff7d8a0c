#include "core/common/thread.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/common/error.h"
#include "core/common/pthread_helpers.h"
#include "core/common/thread_id.h"

namespace Common {

namespace {

using Lock = Internal::PthreadLock;

// Whoever leaves ExecuteStub, by returning or by being cancelled, marks the end and lets go.
struct EndOfThread {
  ThreadData* data;
  bool returned = false;
  uint32_t code = 0xFFFFFFFFu;
  ~EndOfThread() {
    {
      Lock lock(data->mutex);
      if (returned) data->exit_code = code;
      data->finished = true;
      pthread_cond_broadcast(&data->ended);
    }
    data->Release();
  }
};

int Mid(int minimum, int maximum) { return (minimum + maximum) / 2; }

}  // namespace

ThreadAccessor::~ThreadAccessor() = default;

ThreadData::ThreadData(ThreadFunction f, void* a) : function(f), argument(a) {
  pthread_mutex_init(&mutex, nullptr);
  Internal::InitMonotonicCondition(ended);
}

ThreadData::~ThreadData() {
  pthread_cond_destroy(&ended);
  pthread_mutex_destroy(&mutex);
}

void ThreadData::Release() {
  if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void* ThreadData::ExecuteStub(void* record) {
  auto* data = static_cast<ThreadData*>(record);
  {
    // Also waits until the creator has stored the handle.
    Lock lock(data->mutex);
    // Deferred: a cancelled thread ends at a cancellation point, with its destructors run,
    // never in the middle of an allocation or while it holds a lock.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  }
  EndOfThread end{data};
  end.code = data->function(data->argument);
  end.returned = true;
  // From here on the thread finishes normally even when a cancellation is pending.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(end.code));
}

Thread::Thread(ThreadFunction function, void* argument) : data_(new ThreadData(function, argument)) {
  pthread_attr_t attr;
  bool have_attr = false;
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long page = sysconf(_SC_PAGESIZE);
    size_t size = static_cast<size_t>(limit.rlim_cur);
    if (page > 0) size -= size % static_cast<size_t>(page);
    pthread_attr_init(&attr);
    have_attr = pthread_attr_setstacksize(&attr, size) == 0;
    if (!have_attr) pthread_attr_destroy(&attr);
  }
  // The new thread inherits a mask that blocks every asynchronous signal.
  sigset_t blocked, old;
  sigfillset(&blocked);
  for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) sigdelset(&blocked, s);
  pthread_sigmask(SIG_SETMASK, &blocked, &old);
  {
    Lock lock(data_->mutex);
    pthread_t handle;
    if (pthread_create(&handle, have_attr ? &attr : nullptr, ThreadData::ExecuteStub, data_) == 0)
      data_->handle = handle;
    else
      data_->references.fetch_sub(1, std::memory_order_acq_rel);  // the thread's reference
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (have_attr) pthread_attr_destroy(&attr);
}

Thread::~Thread() {
  {
    Lock lock(data_->mutex);
    if (data_->handle != 0) {
      pthread_detach(data_->handle);
      data_->handle = 0;
    }
  }
  data_->Release();
}

void Thread::Wait() {
  pthread_t handle;
  {
    Lock lock(data_->mutex);
    handle = data_->handle;
  }
  if (handle == 0) return;
  pthread_join(handle, nullptr);
  Lock lock(data_->mutex);
  data_->handle = 0;
}

bool Thread::Wait(unsigned int milliseconds) {
  const timespec deadline = Internal::MonotonicDeadline(milliseconds);
  {
    Lock lock(data_->mutex);
    // A wake-up without the end (spurious, or another waiter's) waits again for the rest.
    while (!data_->finished) {
      if (pthread_cond_timedwait(&data_->ended, &data_->mutex, &deadline) == ETIMEDOUT && !data_->finished)
        return false;
    }
  }
  Wait();
  return true;
}

void Thread::Terminate() {
  pthread_t handle;
  {
    Lock lock(data_->mutex);
    if (data_->finished || data_->handle == 0) return;
    handle = data_->handle;
    if (pthread_equal(handle, pthread_self()) == 0) {
      pthread_cancel(handle);
      // A thread that never reaches a cancellation point (a busy loop) would hold a join for
      // ever: wait a bounded time for it to unwind, which marks it finished.
      const timespec deadline = Internal::MonotonicDeadline(kTerminateWaitMilliseconds);
      while (!data_->finished) {
        if (pthread_cond_timedwait(&data_->ended, &data_->mutex, &deadline) == ETIMEDOUT && !data_->finished) {
          // The handle stays: the destructor detaches the thread, which keeps its own
          // reference to the record until it ends.
          throw Error(COMMON_LINE_TAG, 7).AddPosixError(COMMON_LINE_TAG, ETIMEDOUT);
        }
      }
    } else {
      handle = 0;
    }
  }
  if (handle == 0) {
    // Called by the thread itself: unwinds ExecuteStub, which marks the end and drops the
    // thread's reference.
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFFFu)));
  }
  // Finished: the join only collects the thread. Not under the mutex, which the ending thread
  // may still be about to release.
  pthread_join(handle, nullptr);
  Lock lock(data_->mutex);
  data_->handle = 0;
}

uint64_t Thread::GetId() const {
  Lock lock(data_->mutex);
  return static_cast<uint64_t>(data_->handle);
}

void Thread::SetPriority(Priority priority) {
  Lock lock(data_->mutex);
  if (data_->finished || data_->handle == 0) return;
  int policy;
  sched_param param;
  if (pthread_getschedparam(data_->handle, &policy, &param) != 0) return;
  const int minimum = sched_get_priority_min(policy);
  const int maximum = sched_get_priority_max(policy);
  int value;
  switch (priority) {
    case Lowest:
      value = minimum;
      break;
    case BelowNormal:
      value = Mid(minimum, maximum) - 1;
      break;
    case Normal:
      value = Mid(minimum, maximum);
      break;
    case Highest:
      value = maximum;
      break;
    default:
      return;
  }
  if (minimum == maximum) {
    // One level only (the normal time-sharing scheduler): nothing to set, but the caller's
    // choice must read back.
    data_->requested_priority = static_cast<int>(priority);
    return;
  }
  data_->requested_priority = -1;
  param.sched_priority = value;
  pthread_setschedparam(data_->handle, policy, &param);
}

ThreadAccessor::Priority Thread::GetPriority() const {
  Lock lock(data_->mutex);
  if (data_->finished || data_->handle == 0) return Normal;
  int policy;
  sched_param param;
  if (pthread_getschedparam(data_->handle, &policy, &param) != 0) return Normal;
  const int minimum = sched_get_priority_min(policy);
  const int maximum = sched_get_priority_max(policy);
  if (minimum == maximum && data_->requested_priority >= 0) return static_cast<Priority>(data_->requested_priority);
  const int p = param.sched_priority;
  if (p <= minimum) return Lowest;
  if (p < Mid(minimum, maximum)) return BelowNormal;
  if (p >= maximum) return Highest;
  return Normal;
}

unsigned int Thread::GetExitCode() const {
  Lock lock(data_->mutex);
  return data_->exit_code;
}

ThreadLauncher::ThreadLauncher(ThreadFunction function, void* argument, bool wait)
    : thread_(new Thread(function, argument)), wait_(wait) {}

ThreadLauncher::~ThreadLauncher() {
  if (wait_ && thread_->GetId() != GetCurrentThreadId()) thread_->Wait();
}

ThreadHolder::ThreadHolder(std::unique_ptr<ThreadAccessor> accessor, bool wait)
    : accessor_(std::move(accessor)), wait_(wait) {}

ThreadHolder::~ThreadHolder() {
  if (accessor_ && wait_ && accessor_->GetId() != GetCurrentThreadId()) accessor_->Wait();
}

void Sleep(unsigned int milliseconds) {
  timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void GetMemoryInfo(MemoryInfo& info) {
  info.total = 0;
  info.available = 0;
  // Both figures are the machine's physical memory, as the callers have always read them; the
  // only one that matters to them is the total.
  auto physical = []() -> uint64_t {
    const long page = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (page <= 0 || pages <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  };
  info.total = physical();
  info.available = physical();
  if (info.available > info.total) info.available = info.total;
}

}  // namespace Common
