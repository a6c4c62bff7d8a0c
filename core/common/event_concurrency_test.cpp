#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/common/event.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the time is up.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Event, WaitZeroOnlyTestsAndConsumesAnAutoResetEvent) {
  Event clear(false, false);
  // The shortest of a few tries: a thread stalled by a loaded machine slows one of them.
  auto best = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_FALSE(clear.Wait(0));
    best = std::min(best, Clock::now() - start);
  }
  EXPECT_LT(best, 100ms);

  Event set(false, true);
  EXPECT_TRUE(set.Wait(0));
  EXPECT_FALSE(set.Wait(0));  // consumed

  Event manual(true, true);
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));  // stays set
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

TEST(Event, TimedWaitLastsItsTimeAndATimedOutWaiterIsNeverClaimed) {
  Event e(false, false);
  auto start = Clock::now();
  EXPECT_FALSE(e.Wait(30));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 1s);
  e.Set();  // nobody waits any more: the event keeps the signal
  EXPECT_TRUE(e.Wait(0));
}

// Three threads wait; returns how many have been woken after each of `sets` Set calls.
struct Waiters {
  explicit Waiters(Event& e) : event(e) {
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([this] {
        ++started;
        if (event.Wait(20000)) ++woken;
      });
    }
    Eventually([this] { return started.load() == 3; });
    std::this_thread::sleep_for(20ms);  // let them register; the outcome holds either way
  }
  ~Waiters() {
    for (auto& t : threads) t.join();
  }
  Event& event;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
};

TEST(Event, AutoResetSetWakesExactlyOneOfThreeWaiters) {
  Event e(false, false);
  Waiters w(e);
  for (int round = 1; round <= 3; ++round) {
    e.Set();
    EXPECT_TRUE(Eventually([&] { return w.woken.load() >= round; }));
    std::this_thread::sleep_for(30ms);  // nobody else may follow
    EXPECT_EQ(w.woken.load(), round);
  }
  EXPECT_FALSE(e.Wait(0));  // every signal was consumed by one waiter
}

TEST(Event, ManualResetSetWakesAllAndStaysSet) {
  Event e(true, false);
  Waiters w(e);
  e.Set();
  EXPECT_TRUE(Eventually([&] { return w.woken.load() == 3; }));
  EXPECT_TRUE(e.Wait(0));
}

// A wait object that counts its deletion.
class CountingHelper : public Common::WaitForAnyEventHelper {
 public:
  CountingHelper(Event& e, int& deleted) : event_(e), deleted_(deleted) {}
  ~CountingHelper() override { ++deleted_; }
  Event* GetEvent() override { return &event_; }

 private:
  Event& event_;
  int& deleted_;
};

TEST(Event, WaitForAnyReturnsTheSetEventAtOnceAndLeavesLaterOnesAlone) {
  Event a(false, false), b(false, true), c(false, true);
  int deleted = 0;
  Common::WaitForAnyEventHelper* helpers[] = {new CountingHelper(a, deleted), new CountingHelper(b, deleted),
                                              new CountingHelper(c, deleted)};
  auto start = Clock::now();
  EXPECT_EQ(Common::WaitForAnyEventImpl(helpers, 3, Common::kWaitInfinite), 1u);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(deleted, 3);
  EXPECT_FALSE(b.Wait(0));  // consumed
  EXPECT_TRUE(c.Wait(0));   // untouched
}

TEST(Event, WaitForAnyTimesOutOrHasNothingToWaitFor) {
  EXPECT_EQ(Common::WaitForAnyEventImpl(nullptr, 0), Common::kWaitNoEvent);
  Event a(false, false), b(true, false);
  int deleted = 0;
  Common::WaitForAnyEventHelper* helpers[] = {new CountingHelper(a, deleted), new CountingHelper(b, deleted)};
  auto start = Clock::now();
  EXPECT_EQ(Common::WaitForAnyEventImpl(helpers, 2, 30), Common::kWaitNoEvent);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(deleted, 2);
  a.Set();  // the timed-out waiter is gone from both events
  EXPECT_TRUE(a.Wait(0));
}

TEST(Event, WaitForAnyWakesOnALaterSetWithItsIndex) {
  Event a(false, false), b(false, false), c(true, false);
  Common::WaitForAnyEventHelper* helpers[] = {a.GetWaitForAnyEventHelper(), b.GetWaitForAnyEventHelper(),
                                              c.GetWaitForAnyEventHelper()};
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    c.Set();
  });
  EXPECT_EQ(Common::WaitForAnyEventImpl(helpers, 3), 2u);
  setter.join();
  EXPECT_TRUE(c.Wait(0));  // manual reset: still set
  EXPECT_FALSE(a.Wait(0));
}

TEST(Event, DescriptorIsReadableExactlyWhileSet) {
  Event e(false, false);
  Common::WaitForAnyEventHelper* helper = e.GetWaitForAnyEventHelper();
  const int fd = helper->GetHandle();
  delete helper;
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  e.Set();
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(e.Wait(0));  // consumes the auto-reset event
  EXPECT_FALSE(Readable(fd));

  // A thread blocked in poll beside the event wakes when another thread sets it.
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    e.Set();
  });
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  setter.join();
  e.Reset();
  EXPECT_FALSE(Readable(fd));

  Event initially(true, true);
  EXPECT_TRUE(Readable(initially.GetHandle()));
}

// Waits that time out race with Sets from other threads, singly and across two events: no
// signal is given twice, and every waiter leaves the lists it was on.
TEST(Event, TimeOutsRacingWithSetsKeepTheCount) {
  Event a(false, false), b(false, false);
  std::atomic<long> sets{0}, taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        if (t % 2 == 0) {
          if (a.Wait(i % 3)) ++taken;
        } else {
          Common::WaitForAnyEventHelper* helpers[] = {a.GetWaitForAnyEventHelper(), b.GetWaitForAnyEventHelper()};
          if (Common::WaitForAnyEventImpl(helpers, 2, i % 3) != Common::kWaitNoEvent) ++taken;
        }
      }
    });
  }
  std::vector<std::thread> setters;
  for (int t = 0; t < 2; ++t) {
    setters.emplace_back([&, t] {
      while (!stop) {
        (t == 0 ? a : b).Set();
        ++sets;
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  for (auto& th : setters) th.join();
  EXPECT_LE(taken.load(), sets.load());
  EXPECT_GT(taken.load(), 0);
  a.Reset();
  a.Set();  // nobody waits: the signal stays
  EXPECT_TRUE(a.Wait(0));
}

// A thread that waited for an event may destroy it at once, while the setter is still leaving
// Set.
TEST(Event, DestroyedRightAfterTheWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto* e = new Event(false, false);
    std::thread setter([e] { e->Set(); });
    EXPECT_TRUE(e->Wait(10000));
    delete e;
    setter.join();
  }
}

TEST(Event, PingPongBetweenTwoThreads) {
  Event ping(false, false), pong(false, false);
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    ASSERT_TRUE(pong.Wait(10000));
  }
  other.join();
}

}  // namespace
