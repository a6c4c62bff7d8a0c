/*
 * Exercises the queues and the semaphore with real threads, so ordering, overlap and lost wake-ups
 * show up as wrong counts or timeouts. Blocks report through atomics and semaphores that live on
 * the test's stack, and each test therefore waits for its blocks before those locals go away.
 * Waits on semaphores in the test bodies are bounded, so a stuck queue fails the test instead of
 * hanging there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "standin/dispatch/dispatch.h"

namespace {

using namespace std::chrono_literals;

TEST(DispatchSerialQueue, RunsBlocksOneAtATimeInOrderFromManyThreads) {
  auto q = Dispatch::CreateSerialQueue("serial");
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t)
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        q->Async([&, t, i] {
          // fetch_add returns the count before the addition, so anything but 0 means another block
          // is still between here and the fetch_sub.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          seen[t].push_back(i);  // unguarded on purpose: the queue is the only guard
          inside.fetch_sub(1);
        });
    });
  for (auto& a : adders) a.join();
  // With the adders joined, this empty block is the last in the queue; once it has run, all 8000
  // earlier blocks have run too.
  q->Sync([] {});
  EXPECT_EQ(overlaps.load(), 0);
  // Order is checked per adding thread only, as the interleaving between threads is not fixed.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(DispatchSerialQueue, BlocksAddedBeforeTheLastHolderLetsGoStillRun) {
  Dispatch::Semaphore done;
  std::atomic<int> ran{0};
  {
    auto q = Dispatch::CreateSerialQueue("dropped");
    for (int i = 0; i < 100; ++i) q->Async([&] { ran.fetch_add(1); });
    // Added last to a serial queue, so its signal implies that the 100 counting blocks are
    // through.
    q->Async([&] { done.Signal(); });
  }
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(ran.load(), 100);
}

TEST(DispatchConcurrentQueue, BlocksThatWaitForEachOtherAllRun) {
  // Each of 32 blocks waits until all 32 are running: only a pool that grows past its busy
  // threads gets them all going.
  auto q = Dispatch::CreateConcurrentQueue("wide");
  constexpr int kBlocks = 32;
  std::atomic<int> running{0};
  Dispatch::Semaphore all_in, finished;
  for (int i = 0; i < kBlocks; ++i)
    q->Async([&] {
      // The block that raises the count from 31 to 32 is the one that signals, so all_in gets
      // exactly one signal.
      if (running.fetch_add(1) + 1 == kBlocks) all_in.Signal();
      while (running.load() < kBlocks) std::this_thread::sleep_for(1ms);
      finished.Signal();
    });
  ASSERT_TRUE(all_in.WaitFor(10s));
  for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(finished.WaitFor(10s));
  EXPECT_GE(Dispatch::PoolThreadCountForTesting(), size_t(kBlocks));
}

TEST(DispatchGlobalQueue, SerialQueuesOnThePoolDoNotBlockEachOther) {
  // A serial queue whose block waits must not hold up another serial queue.
  auto a = Dispatch::CreateSerialQueue("a");
  auto b = Dispatch::CreateSerialQueue("b");
  Dispatch::Semaphore release, b_ran;
  a->Async([&] { release.Wait(); });
  b->Async([&] { b_ran.Signal(); });
  EXPECT_TRUE(b_ran.WaitFor(10s));
  release.Signal();
  // Waits until the first block of this queue has left release.Wait(), since it refers to a local
  // semaphore.
  a->Sync([] {});
  std::atomic<int> n{0};
  Dispatch::Semaphore done;
  for (int i = 0; i < 200; ++i)
    Dispatch::GlobalQueue(Dispatch::Qos::UserInitiated).Async([&] {
      if (n.fetch_add(1) + 1 == 200) done.Signal();
    });
  EXPECT_TRUE(done.WaitFor(10s));
}

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
  // The starting count of 2 pays for two waits without a signal; the third has to time out.
  Dispatch::Semaphore s(2);
  EXPECT_TRUE(s.WaitFor(0ns));
  EXPECT_TRUE(s.WaitFor(0ns));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.WaitFor(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 1000; ++i) s.Signal();
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.WaitFor(10s));
  signaller.join();
  // The 1000 waits used up the 1000 signals, so the count is back at 0 and one more wait fails.
  EXPECT_FALSE(s.WaitFor(1ms));
}

}  // namespace
