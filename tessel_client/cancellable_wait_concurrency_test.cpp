// The retry sleeps: their schedule, the budget, and cancellation from another thread.
#include <gtest/gtest.h>

#include <thread>

#include "tessel_client/cancellable_wait.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The waits a schedule makes, measured; false returns end the list.
std::vector<int64_t> Schedule(int64_t chunk, int64_t budget, std::vector<int64_t> minimums) {
  CancellableWaitingRegistry registry;
  CancellableWaiting w(registry, chunk, budget);
  std::vector<int64_t> out;
  for (int64_t minimum : minimums) {
    auto t0 = Clock::now();
    bool cancelled = w.WaitChunk(minimum);
    EXPECT_FALSE(cancelled);
    out.push_back(Ms(Clock::now() - t0));
  }
  return out;
}

void ExpectNear(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(got[i], want[i]) << i;
    EXPECT_LE(got[i], want[i] + 150) << i;
  }
}

TEST(CancellableWaitTest, DefaultScheduleDoublesWithinTheBudget) {
  ExpectNear(Schedule(500, 15000, {0, 0, 0, 0, 0, 0, 0}), {500, 1000, 2000, 4000, 7500, 0, 0});
}

TEST(CancellableWaitTest, MinimumsLengthenTheChunkAndZeroBudgetNeverWaits) {
  // 3000, then the chunk is 6000 but only 1000 of the budget is left.
  ExpectNear(Schedule(500, 4000, {3000, 0, 0}), {3000, 1000, 0});
  ExpectNear(Schedule(500, 0, {0, 100}), {0, 0});
}

TEST(CancellableWaitTest, CancelAllEndsAWaitAtOnceAndForGood) {
  CancellableWaitingRegistry registry;
  CancellableWaiting a(registry, 4000, 15000);
  bool first = false, second = false;
  int64_t took = 0;
  std::thread t([&] {
    auto t0 = Clock::now();
    first = a.WaitChunk(0);
    took = Ms(Clock::now() - t0);
    auto t1 = Clock::now();
    second = a.WaitChunk(0);
    took += Ms(Clock::now() - t1);
  });
  std::this_thread::sleep_for(200ms);
  registry.CancelAll();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_LT(took, 3000);  // not the 4 s chunk; room for a thread stalled by a loaded machine

  // A wait made after the cancellation starts uncancelled.
  CancellableWaiting b(registry, 10, 100);
  EXPECT_FALSE(b.WaitChunk(0));
}

TEST(CancellableWaitTest, WaitsComeAndGoWhileOthersCancel) {
  CancellableWaitingRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i)
    waiters.emplace_back([&] {
      while (!stop) {
        CancellableWaiting w(registry, 1, 50);
        if (w.WaitChunk(0)) ++cancelled;
      }
    });
  for (int i = 0; i < 200; ++i) {
    registry.CancelAll();
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& t : waiters) t.join();
  EXPECT_GT(cancelled.load(), 0);
}

}  // namespace
}  // namespace tessel
