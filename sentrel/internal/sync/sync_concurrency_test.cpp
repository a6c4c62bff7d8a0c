/*
 * Drives the latch, wait group, channel and Select from real threads. Short sleeps give the other
 * thread time to block first, so that a wake-up is tested rather than a value already there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sentrel/internal/sync/channel.h"
#include "sentrel/internal/sync/latch.h"
#include "sentrel/internal/sync/select.h"
#include "sentrel/internal/sync/wait_group.h"

namespace sentrel::sync {
namespace {

using namespace std::chrono_literals;

TEST(Latch, CloseOnceWakesEveryWaiter) {
  Latch l;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      l.Wait();
      ++woke;
    });
  EXPECT_FALSE(l.WaitFor(10ms));
  EXPECT_TRUE(l.Close());
  EXPECT_FALSE(l.Close());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 8);
  EXPECT_TRUE(l.WaitFor(0ms));  // a later waiter sees it at once
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts, or Wait could find zero and return early.
    wg.Add(1);
    ts.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
  for (auto& t : ts) t.join();
  // The count is back at zero, so one more Done takes it to -1 and throws.
  EXPECT_THROW(wg.Done(), std::logic_error);
}

TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // nobody took it yet
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CloseDrainsBufferThenReportsClosed) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, SendGivesUpWhenTheCancelLatchCloses) {
  Channel<int> ch;
  Latch stop;
  std::thread t([&] { EXPECT_FALSE(ch.Send(1, &stop)); });
  std::this_thread::sleep_for(10ms);
  stop.Close();
  t.join();
  // Starts as true, so the false below shows that TryRecv wrote it. The empty result also shows
  // that the abandoned send left no value behind.
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);
}

TEST(Select, FirstReadyCaseAndTimeout) {
  Latch exit;
  Channel<int> ch(1);
  int got = 0;
  // Neither source is ready, so the 20ms time-out fires and returns index 2, the third case added.
  EXPECT_EQ(Select().OnClose(exit, [] {}).Recv<int>(ch, [&](auto v) { got = *v; }).After(20ms, [] {}).Wait(), 2);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch.Send(5);
  });
  EXPECT_EQ(Select().OnClose(exit, [] {}).Recv<int>(ch, [&](auto v) { got = *v; }).Wait(), 1);
  t.join();
  EXPECT_EQ(got, 5);
  std::thread c([&] {
    std::this_thread::sleep_for(10ms);
    exit.Close();
  });
  EXPECT_EQ(Select().OnClose(exit, [] {}).Recv<int>(ch, [](auto) {}).Wait(), 0);
  c.join();
}

TEST(Select, ManyProducersNoLostWakeups) {
  Channel<int> ch;
  Latch exit;
  constexpr int kN = 2000;
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; ++p) {
    ps.emplace_back([&] {
      for (int i = 0; i < kN / 4; ++i) ch.Send(1, &exit);
    });
  }
  int sum = 0;
  while (sum < kN) {
    // A Select takes at most one value of 1, so reaching 2000 needs all 500 sends of each of the
    // four producers; a lost wake-up could leave this loop hanging.
    Select().OnClose(exit, [] {}).Recv<int>(ch, [&](auto v) { sum += v.value_or(0); }).Wait();
  }
  exit.Close();
  for (auto& t : ps) t.join();
  EXPECT_EQ(sum, kN);
}

}  // namespace
}  // namespace sentrel::sync
