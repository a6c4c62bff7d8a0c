#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <queue>
#include <vector>

#include "core/common/error.h"
#include "core/common/event.h"
#include "core/common/mutex.h"
#include "core/common/noncopyable.h"
#include "core/common/thread.h"

// Operations run on worker threads, at once or after a delay, each with a waitable result. The
// connection controller keeps one single-thread executor per connection as its watchdog.
namespace Ostro {

// The result of an operation dropped without running (its executor went away first).
constexpr unsigned int kOperationCancelledCode = 0x1E70014;

class Operation {
 public:
  virtual ~Operation();
  virtual void Execute() = 0;
  virtual void Cancel() {}
};

class AsyncResult {
 public:
  virtual ~AsyncResult();
  // Blocks until the operation has run; its Common::Error, or success.
  [[nodiscard]] virtual Common::Error GetResult() const = 0;
};

class AsyncResultOperation : public Operation {
 public:
  virtual std::unique_ptr<AsyncResult> GetAsyncResult() = 0;
};

// Runs the wrapped operation and keeps what it threw. Always held by a shared owner.
class AsyncResultOperationImpl : public AsyncResultOperation,
                                 public std::enable_shared_from_this<AsyncResultOperationImpl> {
 public:
  explicit AsyncResultOperationImpl(std::unique_ptr<Operation> operation);
  void Execute() override;
  // Throws std::bad_weak_ptr when not held by a shared owner.
  std::unique_ptr<AsyncResult> GetAsyncResult() override;
  [[nodiscard]] Common::Error WaitResult();
  // Ends the wait of a result whose operation will never run, with kOperationCancelledCode.
  void Abandon();

 private:
  std::unique_ptr<Operation> operation_;
  Common::Error result_;
  Event done_{true, false};
};

std::shared_ptr<AsyncResultOperationImpl> CreateAsyncResultOperation(std::unique_ptr<Operation> op);

// Executes queued operations in order on whatever threads call Run.
class OperationRunner : private Common::NonCopyable {
 public:
  enum StartMode { RunUntilStopped = 0, RunPendingOnly = 1 };
  explicit OperationRunner(StartMode mode);
  // Operations still queued are abandoned: their results report cancellation.
  ~OperationRunner();

  // An empty operation gives an empty result and queues nothing.
  std::unique_ptr<AsyncResult> Post(std::unique_ptr<Operation> operation);
  // Executes the first queued operation; false when there was none. A Common::Error escaping
  // it is raised as a debug event and swallowed.
  bool RunOne();
  void Run();
  void CompletePendingAndStop();
  // Run returns after the operation in progress; queued ones never run.
  void Stop();

 private:
  std::deque<std::shared_ptr<AsyncResultOperationImpl>> queue_;
  Mutex lock_;
  Event complete_;
  Event hasWork_{true, false};
  std::atomic<bool> stopped_{false};
};

// Holds delayed operations on its own thread and hands each to the runner when it is due.
class OperationScheduler : private Common::NonCopyable {
 public:
  class ScheduledOperation;
  explicit OperationScheduler(std::shared_ptr<OperationRunner> runner);
  ~OperationScheduler();
  std::unique_ptr<AsyncResult> Post(long long delayMs, std::unique_ptr<Operation> operation);

 private:
  struct Later {
    bool operator()(const std::shared_ptr<ScheduledOperation>& a, const std::shared_ptr<ScheduledOperation>& b) const;
  };
  static unsigned int ThreadStub(void* self);
  void Schedule();
  void RunOne();

  std::shared_ptr<OperationRunner> runner_;
  Mutex lock_;
  std::priority_queue<std::shared_ptr<ScheduledOperation>, std::vector<std::shared_ptr<ScheduledOperation>>, Later>
      queue_;
  Event wake_{false, false};
  std::atomic<bool> stop_{false};
  std::unique_ptr<Common::ThreadLauncher> thread_;
};

class OperationExecutor {
 public:
  enum StartMode { RunUntilStopped = 0, RunPendingOnly = 1 };
  virtual ~OperationExecutor();
  // A delay of 0 or less runs through the runner at once.
  virtual std::unique_ptr<AsyncResult> Post(long long delayMs, std::unique_ptr<Operation> op) = 0;
  virtual std::unique_ptr<AsyncResult> Post(std::unique_ptr<Operation> op) = 0;
  virtual bool RunOne() = 0;
  virtual void Run() = 0;
  virtual void CompletePendingAndStop() = 0;
  virtual void Stop() = 0;
};

std::unique_ptr<OperationExecutor> CreateOperationExecutor(OperationExecutor::StartMode mode);

class ThreadCreator {
 public:
  virtual ~ThreadCreator();
  virtual std::unique_ptr<Common::ThreadAccessor> Create(unsigned (*function)(void*), void* argument,
                                                         Common::ThreadAccessor::Priority priority) = 0;
};

// Threads of the thread-pool library; throws its Common::Error when none can be started.
std::unique_ptr<ThreadCreator> CreateThreadPoolThreadCreator();

// An executor with a fixed number of worker threads.
class SimpleAsyncExecutor : private Common::NonCopyable {
 public:
  SimpleAsyncExecutor(std::size_t threadCount, std::shared_ptr<ThreadCreator> creator);
  ~SimpleAsyncExecutor();
  std::unique_ptr<AsyncResult> Post(long long delayMs, std::unique_ptr<Operation> operation);
  // Stops the runner and waits for every worker thread but the calling one.
  void Stop();

 private:
  static unsigned int ThreadStub(void* self);

  std::shared_ptr<ThreadCreator> creator_;
  std::unique_ptr<OperationExecutor> executor_;
  std::vector<std::shared_ptr<Common::ThreadHolder>> threads_;
};

}  // namespace Ostro
