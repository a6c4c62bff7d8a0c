/*
 * Exercises the operation framework, mostly through SimpleAsyncExecutor, with a bare
 * OperationRunner for the empty post. Steps write their ids to a shared Journal, so a test can
 * compare what ran, and in which order, with what the AsyncResults report. Journals, events and
 * counters are held by reference and declared before the executor, because its worker threads may
 * use them until it is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/event.h"
#include "platform/common/operation.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records the order it ran in, optionally says it started and waits for a gate, optionally throws.
struct Journal {
  // Guards order while steps run. The tests read order without it, but only once no step can still
  // write.
  std::mutex lock;
  std::vector<int> order;
};

class Step : public Ostro::Operation {
 public:
  // The journal and both events are borrowed and must outlive the step. A null event is skipped,
  // and code 0 means the step succeeds.
  Step(Journal& journal, int id, Event* gate = nullptr, unsigned int code = 0, Event* started = nullptr)
      : journal_(journal), id_(id), gate_(gate), code_(code), started_(started) {}
  void Execute() override {
    // Signalled before the gate wait: the other way round, a test that waits for started before
    // opening the gate would time out.
    if (started_ != nullptr) started_->Set();
    if (gate_ != nullptr) gate_->Wait();
    {
      std::lock_guard<std::mutex> l(journal_.lock);
      journal_.order.push_back(id_);
    }
    // Thrown after the entry is written, so a failing step still shows up in the order.
    if (code_ != 0) throw Common::Error(COMMON_LINE_TAG, code_, "failed");
  }

 private:
  Journal& journal_;
  int id_;
  Event* gate_;
  unsigned int code_;
  Event* started_;
};

TEST(OperationFramework, ImmediateOperationsRunInPostingOrderAndKeepTheirErrors) {
  Journal journal;
  Ostro::SimpleAsyncExecutor executor(1, Ostro::CreateThreadPoolThreadCreator());
  auto a = executor.Post(0, std::make_unique<Step>(journal, 1));
  // A negative delay counts as none, so step 2 keeps its place between 1 and 3. Its error must
  // reach b alone and leave the single worker able to run step 3.
  auto b = executor.Post(-5, std::make_unique<Step>(journal, 2, nullptr, 0x1230004));
  auto c = executor.Post(0, std::make_unique<Step>(journal, 3));
  EXPECT_TRUE(a->GetResult().IsSuccess());
  EXPECT_EQ(b->GetResult().Code(), 0x1230004u);
  EXPECT_TRUE(c->GetResult().IsSuccess());
  EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3}));
}

TEST(OperationFramework, EmptyOperationGivesNoResult) {
  Ostro::OperationRunner runner(Ostro::OperationRunner::RunPendingOnly);
  EXPECT_EQ(runner.Post(nullptr), nullptr);
  EXPECT_FALSE(runner.RunOne());
  runner.Run();  // mode 1 with nothing queued returns at once
}

TEST(OperationFramework, DelayedOperationsRunByDeadlineNotBeforeIt) {
  Journal journal;
  Ostro::SimpleAsyncExecutor executor(1, Ostro::CreateThreadPoolThreadCreator());
  const auto start = Clock::now();
  // Far enough apart that a thread stalled by a loaded machine between the posts keeps the order.
  auto late = executor.Post(1500, std::make_unique<Step>(journal, 1));
  // Posted second but due first, so the scheduler has to go by deadline and not by posting order:
  // 2 runs before 1.
  auto early = executor.Post(100, std::make_unique<Step>(journal, 2));
  EXPECT_TRUE(early->GetResult().IsSuccess());
  // Only lower bounds are checked, since load can make an operation late. As start was taken
  // before the posts, the measured time is at least the time since posting.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(late->GetResult().IsSuccess());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(journal.order, (std::vector<int>{2, 1}));
}

TEST(OperationFramework, StopFinishesTheRunningOperationAndDropsTheQueued) {
  Journal journal;
  Event gate(true, false), started(true, false);
  auto executor = std::make_unique<Ostro::SimpleAsyncExecutor>(1, Ostro::CreateThreadPoolThreadCreator());
  auto running = executor->Post(0, std::make_unique<Step>(journal, 1, &gate, 0, &started));
  auto queued = executor->Post(0, std::make_unique<Step>(journal, 2));
  // Without this wait, Stop could come before the worker picks up step 1, which would then be
  // dropped like step 2.
  ASSERT_TRUE(started.Wait(10000));  // running, however late a loaded machine starts it
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Set();
  });
  // Stop waits for the worker, which is held at the gate, so the gate has to be opened from
  // another thread. The 50 ms pause makes it likely that Stop is already waiting by then.
  executor->Stop();
  opener.join();
  EXPECT_TRUE(running->GetResult().IsSuccess());
  // The runner's destructor abandons what is still queued, so the executor goes before the result
  // of queued is read.
  executor.reset();
  // Never run: the result reports cancellation instead of waiting for ever.
  EXPECT_EQ(queued->GetResult().Code(), Ostro::kOperationCancelledCode);
  EXPECT_EQ(journal.order, (std::vector<int>{1}));
}

TEST(OperationFramework, DestroyingDropsADelayedOperationWithoutWaitingForIt) {
  Journal journal;
  std::unique_ptr<Ostro::AsyncResult> result;
  const auto start = Clock::now();
  {
    Ostro::SimpleAsyncExecutor executor(1, Ostro::CreateThreadPoolThreadCreator());
    result = executor.Post(90000, std::make_unique<Step>(journal, 1));
  }
  // Five seconds is far below the 90-second delay, so passing shows that the destructor did not
  // wait for the deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result->GetResult().Code(), Ostro::kOperationCancelledCode);
  EXPECT_TRUE(journal.order.empty());
}

TEST(OperationFramework, CompletePendingRunsEverythingQueuedOnSeveralThreads) {
  std::atomic<int> ran{0};
  class Count : public Ostro::Operation {
   public:
    explicit Count(std::atomic<int>& n) : n_(n) {}
    void Execute() override { n_.fetch_add(1); }

   private:
    std::atomic<int>& n_;
  };
  std::vector<std::unique_ptr<Ostro::AsyncResult>> results;
  {
    Ostro::SimpleAsyncExecutor executor(4, Ostro::CreateThreadPoolThreadCreator());
    // No order is checked here, as four threads may finish in any sequence; the counter is atomic
    // for the same reason.
    for (int i = 0; i < 200; ++i) results.push_back(executor.Post(0, std::make_unique<Count>(ran)));
  }
  // Stop was not called: leaving the scope must drain all 200 operations, unlike the explicit Stop
  // tested above.
  EXPECT_EQ(ran.load(), 200);
  for (auto& r : results) EXPECT_TRUE(r->GetResult().IsSuccess());
}

}  // namespace
