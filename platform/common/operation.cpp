/*
 * Queues operations, runs them on whichever threads call Run or RunOne, and hands each poster a
 * result to wait on. Work due now goes straight to the runner's queue; delayed work waits in the
 * scheduler, whose own thread moves it to the runner at its deadline. SimpleAsyncExecutor adds
 * threads that run this queue. Operations dropped before they ran report a cancelled error, so
 * waiters are released.
 */
#include "platform/common/operation.h"

#include <chrono>

#include "core/common/events.h"
#include "core/common/thread_pool.h"

namespace Ostro {

namespace {

// The steady clock keeps deadlines unaffected by changes to the system time.
long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Common::Error Cancelled() {
  return Common::Error(COMMON_LINE_TAG, kOperationCancelledCode, "The operation was cancelled.");
}

// Shares ownership of the operation, so the result stays readable after the runner has dropped its
// own reference.
class AsyncResultImpl : public AsyncResult {
 public:
  explicit AsyncResultImpl(std::shared_ptr<AsyncResultOperationImpl> op) : op_(std::move(op)) {}
  Common::Error GetResult() const override { return op_->WaitResult(); }

 private:
  std::shared_ptr<AsyncResultOperationImpl> op_;
};

// The result of a delayed operation: filled when the scheduler hands the operation over.
class AsyncResultDecorator : public AsyncResult {
 public:
  Common::Error GetResult() const override {
    // Waits in two stages: first for the handover to the runner, then for the operation itself. If
    // the first ends with no inner result, the operation was dropped and counts as cancelled.
    ready_.Wait();
    Common::Locker<Mutex> lock(lock_);
    return inner_ ? inner_->GetResult() : Cancelled();
  }
  void SetInner(std::unique_ptr<AsyncResult> inner) {
    {
      Common::Locker<Mutex> lock(lock_);
      // Stored before ready_ is set; a waiter woken earlier would find no inner result and report
      // a cancellation.
      inner_ = std::move(inner);
    }
    ready_.Set();
  }
  // Dropped before it was due.
  void Abandon() { ready_.Set(); }

 private:
  mutable Mutex lock_;
  std::unique_ptr<AsyncResult> inner_;
  mutable Event ready_{true, false};
};

// The poster's handle to a delayed result. The decorator is shared with the queue entry, so either
// side may go away first.
class AsyncResultExternal : public AsyncResult {
 public:
  explicit AsyncResultExternal(std::shared_ptr<AsyncResultDecorator> d) : d_(std::move(d)) {}
  Common::Error GetResult() const override { return d_->GetResult(); }

 private:
  std::shared_ptr<AsyncResultDecorator> d_;
};

}  // namespace

Operation::~Operation() = default;
AsyncResult::~AsyncResult() = default;
OperationExecutor::~OperationExecutor() = default;
ThreadCreator::~ThreadCreator() = default;

AsyncResultOperationImpl::AsyncResultOperationImpl(std::unique_ptr<Operation> operation)
    : operation_(std::move(operation)) {}

void AsyncResultOperationImpl::Execute() {
  try {
    operation_->Execute();
    // A default-constructed error stands for success. The result is written before done_ is set,
    // as WaitResult reads it without a lock once the event fires.
    result_ = Common::Error();
  } catch (const Common::Error& error) {
    result_ = error;
  }
  done_.Set();
}

void AsyncResultOperationImpl::Abandon() {
  result_ = Cancelled();
  done_.Set();
}

std::unique_ptr<AsyncResult> AsyncResultOperationImpl::GetAsyncResult() {
  // shared_from_this needs an object already owned by a shared_ptr, which is why these are made
  // through CreateAsyncResultOperation.
  return std::make_unique<AsyncResultImpl>(shared_from_this());
}

Common::Error AsyncResultOperationImpl::WaitResult() {
  done_.Wait();
  return result_;
}

std::shared_ptr<AsyncResultOperationImpl> CreateAsyncResultOperation(std::unique_ptr<Operation> op) {
  return std::make_shared<AsyncResultOperationImpl>(std::move(op));
}

// With RunPendingOnly the completion event starts out set, so Run returns as soon as the queue is
// empty instead of waiting for more work.
OperationRunner::OperationRunner(StartMode mode) : complete_(true, mode == RunPendingOnly) {}

OperationRunner::~OperationRunner() {
  // Operations still queued never run; abandoning them releases whoever waits on their results.
  for (auto& op : queue_) op->Abandon();
}

std::unique_ptr<AsyncResult> OperationRunner::Post(std::unique_ptr<Operation> operation) {
  // A null operation yields a null result, so there is nothing to wait on.
  if (!operation) return nullptr;
  std::shared_ptr<AsyncResultOperationImpl> wrapper = CreateAsyncResultOperation(std::move(operation));
  std::unique_ptr<AsyncResult> result = wrapper->GetAsyncResult();
  Common::Locker<Mutex> lock(lock_);
  queue_.push_back(std::move(wrapper));
  // Set under the same lock under which RunOne resets it on an empty queue. Outside the lock, that
  // reset could wipe out the signal for an operation just added.
  hasWork_.Set();
  return result;
}

bool OperationRunner::RunOne() {
  std::shared_ptr<AsyncResultOperationImpl> op;
  {
    Common::Locker<Mutex> lock(lock_);
    if (queue_.empty()) {
      hasWork_.Reset();
      return false;
    }
    op = std::move(queue_.front());
    // Taken off the queue under the lock but executed after it is released, so an operation can
    // post further work and other threads can take the next one.
    queue_.pop_front();
  }
  try {
    op->Execute();
  } catch (const Common::Error& error) {
    Common::Event(Common::EventLevelDebug, error);
  }
  return true;
}

void OperationRunner::Run() {
  if (stopped_.load()) return;
  for (;;) {
    while (!stopped_.load() && RunOne()) {
    }
    {
      Common::Locker<Mutex> lock(lock_);
      // Completion ends the loop just when the queue is empty too, while a stop ends it with work
      // still queued. Both are checked under the lock so that no post slips in between.
      if (stopped_.load() || (complete_.Wait(0) && queue_.empty())) return;
    }
    Common::WaitForAnyEventHelper* helpers[2] = {complete_.GetWaitForAnyEventHelper(),
                                                 hasWork_.GetWaitForAnyEventHelper()};
    Common::WaitForAnyEventImpl(helpers, 2);
    Common::Locker<Mutex> lock(lock_);
    if (complete_.Wait(0) && queue_.empty()) return;
    if (stopped_.load()) return;
  }
}

void OperationRunner::CompletePendingAndStop() { complete_.Set(); }

void OperationRunner::Stop() {
  stopped_.store(true);
  // Wakes threads blocked in Run, which wait on this event and hasWork_ but not on the flag.
  complete_.Set();
}

class OperationScheduler::ScheduledOperation {
 public:
  ScheduledOperation(long long deadline, std::unique_ptr<Operation> op, std::shared_ptr<AsyncResultDecorator> decorator)
      : deadline(deadline), operation(std::move(op)), decorator(std::move(decorator)) {}
  ~ScheduledOperation() {
    // A handover moves the operation out, so one still present here was never passed to the
    // runner.
    if (operation) decorator->Abandon();
  }
  long long deadline;
  std::unique_ptr<Operation> operation;
  std::shared_ptr<AsyncResultDecorator> decorator;
};

bool OperationScheduler::Later::operator()(const std::shared_ptr<ScheduledOperation>& a,
                                           const std::shared_ptr<ScheduledOperation>& b) const {
  // Reversed comparison: a priority queue keeps its greatest element on top, and this makes that
  // the earliest deadline.
  return a->deadline > b->deadline;
}

OperationScheduler::OperationScheduler(std::shared_ptr<OperationRunner> runner) : runner_(std::move(runner)) {
  thread_ = std::make_unique<Common::ThreadLauncher>(&OperationScheduler::ThreadStub, this);
}

OperationScheduler::~OperationScheduler() {
  // The flag is set before the wake-up, so the thread sees it when it leaves its wait. Entries
  // still queued are destroyed afterwards, which cancels their results.
  stop_.store(true);
  wake_.Set();
  thread_.reset();  // waits, unless this is the scheduler thread itself
  Common::Locker<Mutex> lock(lock_);
  while (!queue_.empty()) queue_.pop();
}

std::unique_ptr<AsyncResult> OperationScheduler::Post(long long delayMs, std::unique_ptr<Operation> operation) {
  auto decorator = std::make_shared<AsyncResultDecorator>();
  {
    Common::Locker<Mutex> lock(lock_);
    // Milliseconds become nanoseconds: a delay of 250 adds 250000000 to the current time. The
    // wake-up makes the thread recompute its wait in case this entry is now the earliest.
    queue_.push(std::make_shared<ScheduledOperation>(NowNs() + delayMs * 1000000, std::move(operation), decorator));
    wake_.Set();
  }
  return std::make_unique<AsyncResultExternal>(decorator);
}

unsigned int OperationScheduler::ThreadStub(void* self) {
  static_cast<OperationScheduler*>(self)->Schedule();
  return 0;
}

void OperationScheduler::Schedule() {
  while (!stop_.load()) {
    unsigned int wait = Common::kWaitInfinite;
    {
      Common::Locker<Mutex> lock(lock_);
      if (!queue_.empty()) {
        // Division rounds down, so 2.7 ms left waits 2 ms and the thread does not sleep past the
        // deadline. An overdue entry gives a wait of 0.
        const long long left = (queue_.top()->deadline - NowNs()) / 1000000;
        wait = left <= 0 ? 0 : static_cast<unsigned int>(left < 0xFFFFFFFEll ? left : 0xFFFFFFFEll);
      }
    }
    wake_.Wait(wait);
    if (stop_.load()) break;
    RunOne();
  }
}

void OperationScheduler::RunOne() {
  Common::Locker<Mutex> lock(lock_);
  // The thread also wakes for new posts, so the deadline is checked again. One entry is handed
  // over per call; the next pass finds further due ones with a wait of 0.
  if (queue_.empty() || NowNs() < queue_.top()->deadline) return;
  std::shared_ptr<ScheduledOperation> due = queue_.top();
  queue_.pop();
  due->decorator->SetInner(runner_->Post(std::move(due->operation)));
}

namespace {

class OperationExecutorImpl : public OperationExecutor {
 public:
  explicit OperationExecutorImpl(StartMode mode)
      : runner_(std::make_shared<OperationRunner>(mode == RunUntilStopped ? OperationRunner::RunUntilStopped
                                                                          : OperationRunner::RunPendingOnly)),
        scheduler_(std::make_shared<OperationScheduler>(runner_)) {}
  ~OperationExecutorImpl() override {
    // The scheduler goes first because its thread posts into the runner.
    scheduler_.reset();
    runner_.reset();
  }
  std::unique_ptr<AsyncResult> Post(long long delayMs, std::unique_ptr<Operation> op) override {
    // A zero or negative delay skips the scheduler and its thread.
    if (delayMs <= 0) return runner_->Post(std::move(op));
    return scheduler_->Post(delayMs, std::move(op));
  }
  std::unique_ptr<AsyncResult> Post(std::unique_ptr<Operation> op) override { return runner_->Post(std::move(op)); }
  bool RunOne() override { return runner_->RunOne(); }
  void Run() override { runner_->Run(); }
  void CompletePendingAndStop() override { runner_->CompletePendingAndStop(); }
  void Stop() override { runner_->Stop(); }

 private:
  std::shared_ptr<OperationRunner> runner_;
  std::shared_ptr<OperationScheduler> scheduler_;
};

class ThreadPoolThreadCreator : public ThreadCreator {
 public:
  std::unique_ptr<Common::ThreadAccessor> Create(unsigned (*function)(void*), void* argument,
                                                 Common::ThreadAccessor::Priority priority) override {
    return Common::ThreadPool::CreateThread(function, argument, priority);
  }
};

}  // namespace

std::unique_ptr<OperationExecutor> CreateOperationExecutor(OperationExecutor::StartMode mode) {
  return std::make_unique<OperationExecutorImpl>(mode);
}

std::unique_ptr<ThreadCreator> CreateThreadPoolThreadCreator() { return std::make_unique<ThreadPoolThreadCreator>(); }

SimpleAsyncExecutor::SimpleAsyncExecutor(std::size_t threadCount, std::shared_ptr<ThreadCreator> creator)
    : creator_(std::move(creator)), executor_(CreateOperationExecutor(OperationExecutor::RunUntilStopped)) {
  threads_.resize(threadCount);
  // Without a creator the slots stay empty and no thread runs the queue; what is posted is
  // cancelled when the executor is destroyed.
  if (!creator_) return;
  try {
    for (auto& slot : threads_) {
      slot = std::make_shared<Common::ThreadHolder>(
          creator_->Create(&SimpleAsyncExecutor::ThreadStub, this, Common::ThreadAccessor::Normal));
    }
  } catch (...) {
    // The threads already running must leave before this object's members go away.
    Stop();
    throw;
  }
}

SimpleAsyncExecutor::~SimpleAsyncExecutor() {
  // Lets the threads finish the operations already queued before they leave. Delayed ones still in
  // the scheduler are cancelled when executor_ is destroyed.
  executor_->CompletePendingAndStop();
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) it->reset();
}

std::unique_ptr<AsyncResult> SimpleAsyncExecutor::Post(long long delayMs, std::unique_ptr<Operation> operation) {
  return executor_->Post(delayMs, std::move(operation));
}

void SimpleAsyncExecutor::Stop() {
  // Unlike the destructor, this leaves queued operations unrun. The slots are empty afterwards, so
  // the destructor can safely go over them again.
  executor_->Stop();
  executor_->CompletePendingAndStop();
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) it->reset();
}

unsigned int SimpleAsyncExecutor::ThreadStub(void* self) {
  // The thread's whole life is one call of Run, so it ends when the executor completes or stops.
  static_cast<SimpleAsyncExecutor*>(self)->executor_->Run();
  return 0;
}

}  // namespace Ostro
