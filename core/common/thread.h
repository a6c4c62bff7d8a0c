#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/common/noncopyable.h"

namespace Common {

// A thread that runs a function unsigned int(void*): waited for, terminated, asked for its
// identifier, priority and exit code.
class ThreadAccessor {
 public:
  // Mapped onto the range [minimum, maximum] of the thread's scheduling policy.
  enum Priority : uint32_t {
    Lowest = 0,       // minimum
    BelowNormal = 1,  // (minimum + maximum) / 2 - 1
    Normal = 2,       // (minimum + maximum) / 2
    Highest = 3,      // maximum
  };

  virtual ~ThreadAccessor();
  virtual void Wait() = 0;
  // True when the thread has ended within the time.
  virtual bool Wait(unsigned int milliseconds) = 0;
  virtual void Terminate() = 0;
  virtual uint64_t GetId() const = 0;
  virtual void SetPriority(Priority priority) = 0;
  virtual Priority GetPriority() const = 0;
  // 0xFFFFFFFF until the function has returned.
  virtual unsigned int GetExitCode() const = 0;
};

using ThreadFunction = unsigned int (*)(void*);

// The record shared by a Thread and the thread it runs; whichever lets go last frees it.
class ThreadData {
 public:
  ThreadData(ThreadFunction function, void* argument);
  static void* ExecuteStub(void* record);
  void Release();

  pthread_t handle = 0;  // 0 until created and again once joined or detached
  pthread_mutex_t mutex;
  pthread_cond_t ended;  // on the monotonic clock
  std::atomic<int64_t> references{2};
  ThreadFunction function;
  void* argument;
  uint32_t exit_code = 0xFFFFFFFFu;
  bool finished = false;
  // The level last asked for where the scheduler has a single priority (see SetPriority).
  int requested_priority = -1;

 private:
  ~ThreadData();
};

// A dedicated POSIX thread, started at construction. It takes only the synchronous fault
// signals; every asynchronous signal goes to the program's other threads. Its stack is as large
// as the process's stack limit. A thread that could not be created behaves as one that never
// ends: Wait() returns at once, Wait(ms) times out.
class Thread : public ThreadAccessor, private NonCopyable {
 public:
  Thread(ThreadFunction function, void* argument);
  // Detaches a thread that was not joined; a still running thread keeps the record alive.
  ~Thread() override;

  // Joins the thread. Not to be called from two threads at once.
  void Wait() override;
  // Returns within the time-out, also after spurious wake-ups; joins a finished thread.
  bool Wait(unsigned int milliseconds) override;
  // Cancels the thread at its next cancellation point and joins it; the exit code stays
  // 0xFFFFFFFF. A thread that has not ended within kTerminateWaitMilliseconds (one that runs
  // without a cancellation point) throws Common::Error code 7 with ETIMEDOUT as its cause; the
  // object stays usable and its destructor lets the thread go. Called by the thread itself, it
  // ends the thread at once.
  void Terminate() override;
  static constexpr unsigned int kTerminateWaitMilliseconds = 1000;
  uint64_t GetId() const override;
  // Where the policy's minimum and maximum are equal (SCHED_OTHER on Linux) there is nothing to
  // change: the level is kept so that GetPriority reads it back.
  void SetPriority(Priority priority) override;
  Priority GetPriority() const override;
  unsigned int GetExitCode() const override;

 private:
  ThreadData* data_;
};

// Owns a started Thread; on destruction waits for it (when asked to, and when it is not the
// calling thread), then deletes it.
class ThreadLauncher : private NonCopyable {
 public:
  ThreadLauncher(ThreadFunction function, void* argument, bool wait = true);
  ~ThreadLauncher();
  Thread& Get() { return *thread_; }

 private:
  std::unique_ptr<Thread> thread_;
  bool wait_;
};

// Holds a started thread's accessor; releasing it waits as ThreadLauncher does.
class ThreadHolder : private NonCopyable {
 public:
  explicit ThreadHolder(std::unique_ptr<ThreadAccessor> accessor, bool wait = true);
  ~ThreadHolder();
  ThreadAccessor* Get() { return accessor_.get(); }

 private:
  std::unique_ptr<ThreadAccessor> accessor_;
  bool wait_;
};

// Sleeps the whole time, resuming after signals.
void Sleep(unsigned int milliseconds);

struct MemoryInfo {
  uint64_t total;      // physical memory, bytes
  uint64_t available;  // bytes, never more than total (read as the physical memory again)
};
void GetMemoryInfo(MemoryInfo& info);

}  // namespace Common
