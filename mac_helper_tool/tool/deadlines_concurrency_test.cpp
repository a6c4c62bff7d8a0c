// The timer thread behind the forward bounds: actions run once their time has come and in
// their order, cancelled ones never, and Stop neither waits for far actions nor runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mac_helper_tool/tool/deadlines.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Ran {
 public:
  void Add(int id) {
    std::lock_guard<std::mutex> l(m_);
    ids_.push_back(id);
  }
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> l(m_);
    return ids_;
  }
  // The ids once `count` have run, or what ran within the time.
  std::vector<int> WaitFor(std::size_t count, std::chrono::milliseconds within = 10s) {
    const auto deadline = Clock::now() + within;
    while (Ids().size() < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return Ids();
  }

 private:
  std::mutex m_;
  std::vector<int> ids_;
};

TEST(DeadlinesConcurrency, ActionsRunInTheirTimeOrderAndCancelledOnesNever) {
  Harbrix::Deadlines deadlines;
  Ran ran;
  const auto start = Clock::now();
  // Due far enough apart that a thread stalled by a loaded machine between two arms keeps
  // their order.
  deadlines.Arm(2000ms, [&] { ran.Add(3); });
  deadlines.Arm(200ms, [&] { ran.Add(1); });
  const auto cancelled = deadlines.Arm(1000ms, [&] { ran.Add(99); });
  deadlines.Arm(1000ms, [&] { ran.Add(2); });
  deadlines.Cancel(cancelled);
  EXPECT_EQ(ran.WaitFor(3), (std::vector<int>{1, 2, 3}));
  EXPECT_GE(Clock::now() - start, 2000ms);
  deadlines.Cancel(cancelled);  // again, and after the others ran: nothing happens
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ran.Ids().size(), 3u);
  // The thread sleeps with nothing to wait for; a new action wakes it.
  deadlines.Arm(10ms, [&] { ran.Add(4); });
  EXPECT_EQ(ran.WaitFor(4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(DeadlinesConcurrency, ManyThreadsArmAndCancelAtOnce) {
  Harbrix::Deadlines deadlines;
  std::atomic<int> fired{0}, cancelled_fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        deadlines.Arm(std::chrono::milliseconds(i % 5), [&] { fired.fetch_add(1); });
        deadlines.Cancel(deadlines.Arm(1h, [&] { cancelled_fired.fetch_add(1); }));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto deadline = Clock::now() + 5s;
  while (fired.load() < 8 * 200 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 8 * 200);
  EXPECT_EQ(cancelled_fired.load(), 0);
}

TEST(DeadlinesConcurrency, StopDropsWhatIsNotDueAndReturnsAtOnce) {
  Harbrix::Deadlines deadlines;
  std::atomic<int> fired{0};
  deadlines.Arm(1h, [&] { fired.fetch_add(1); });
  const auto start = Clock::now();
  deadlines.Stop();
  EXPECT_LT(Clock::now() - start, 10s);  // not the hour; room for a thread stalled by a loaded machine
  deadlines.Arm(0ms, [&] { fired.fetch_add(1); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
