/*
 * Exercises the thread pool through its flat interface: exit codes, timed waits, the thread limit,
 * error records and early closing. Tests that need a function to stay busy hold it behind a Gate
 * on their own stack, and wait for its end before the Gate goes away. The pool is shared by the
 * whole process, so a limit set in one test stays in force for the next.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "standin/spindle/spindle.h"

namespace {

// A gate that pool functions wait behind, so tests decide when they end.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void Open() {
    // Setting the flag under the mutex keeps a waiter from testing it and then missing the
    // notification. It stays set, so a function arriving later passes straight through.
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  static unsigned Wait(void* arg) {
    auto* g = static_cast<Gate*>(arg);
    g->entered.fetch_add(1);
    std::unique_lock<std::mutex> l(g->m);
    g->cv.wait(l, [&] { return g->open; });
    return 11;
  }
};

unsigned ReturnSeven(void*) { return 7; }

unsigned RecordSelf(void* arg) {
  *static_cast<uint64_t*>(arg) = static_cast<uint64_t>(pthread_self());
  return 0;
}

TEST(Spindle, RunsTheFunctionAndKeepsItsExitCode) {
  ThreadPoolThreadHandle t = ThreadPoolCreateThread(ReturnSeven, nullptr, 2);
  ASSERT_NE(t, nullptr);
  // A value no call here should report, so the 0 expected below proves that err was written.
  uint32_t err = 99;
  ThreadPoolInfiniteWaitForThreadExit(t, &err);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(ThreadPoolGetExitCode(t, &err), 7u);
  EXPECT_EQ(ThreadPoolGetPriority(t, &err), 2u);
  ThreadPoolCloseThread(t);
}

TEST(Spindle, ExitCodeIsAllOnesWhileRunningAndTimedWaitTimesOut) {
  Gate gate;
  ThreadPoolThreadHandle t = ThreadPoolCreateThread(Gate::Wait, &gate, 1);
  ASSERT_NE(t, nullptr);
  uint32_t err = 99;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThreadPoolWaitForThreadExit(t, 30, &err), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock starts before the pool works out its deadline, so the full 30 ms lie inside the
  // measured span. There is no upper bound, since a loaded machine may wake the waiter late.
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_EQ(ThreadPoolGetExitCode(t, &err), 0xFFFFFFFFu);
  gate.Open();
  EXPECT_NE(ThreadPoolWaitForThreadExit(t, 10000, &err), 0);
  EXPECT_EQ(ThreadPoolGetExitCode(t, &err), 11u);
  ThreadPoolCloseThread(t);
}

TEST(Spindle, ThreadIdIsThePoolThreadThatRanTheFunction) {
  uint64_t seen = 0;
  ThreadPoolThreadHandle t = ThreadPoolCreateThread(RecordSelf, &seen, 2);
  ASSERT_NE(t, nullptr);
  uint32_t err;
  // Besides keeping seen alive long enough, the wait makes the pool thread's write visible here,
  // through the mutex of the job.
  ThreadPoolInfiniteWaitForThreadExit(t, &err);
  EXPECT_EQ(ThreadPoolGetThreadId(t, &err), seen);
  EXPECT_NE(seen, static_cast<uint64_t>(pthread_self()));
  ThreadPoolCloseThread(t);
}

TEST(Spindle, FullPoolRefusesAndAFreedThreadIsReused) {
  ThreadPoolSetThreadLimit(3);
  Gate gate;
  std::vector<ThreadPoolThreadHandle> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(ThreadPoolCreateThread(Gate::Wait, &gate, 2));
    ASSERT_NE(busy.back(), nullptr);
  }
  // All three workers are held at the gate, so none can become free and the refusal does not
  // depend on timing.
  EXPECT_EQ(ThreadPoolCreateThread(ReturnSeven, nullptr, 2), nullptr);
  gate.Open();
  uint32_t err;
  for (auto* t : busy) {
    ThreadPoolInfiniteWaitForThreadExit(t, &err);
    ThreadPoolCloseThread(t);
  }
  // Workers go back to the idle list after their function; wait for one to get there.
  ThreadPoolThreadHandle again = nullptr;
  // A wait returns once Run marks the job finished, which is before WorkerMain puts the worker
  // back on the idle list. Until then creation can still be refused, hence up to 1000 tries.
  for (int i = 0; i < 1000 && again == nullptr; ++i) {
    again = ThreadPoolCreateThread(ReturnSeven, nullptr, 2);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(again, nullptr);
  ThreadPoolInfiniteWaitForThreadExit(again, &err);
  EXPECT_EQ(ThreadPoolGetExitCode(again, &err), 7u);
  ThreadPoolCloseThread(again);
  // Back to the default, as a later test needs eight threads at once.
  ThreadPoolSetThreadLimit(64);
}

const unsigned char kRecord[] = {1, 2, 3, 4, 5};

// Returns 3 when the pool took the record and 4 when not, so the exit code carries the result to
// the test.
unsigned HandOverAnError(void*) { return ThreadPoolSetThreadError(kRecord, sizeof kRecord) ? 3 : 4; }

TEST(Spindle, ErrorHandedOverByThePoolThreadIsReportedByItsSizeAndReadOnce) {
  EXPECT_EQ(ThreadPoolSetThreadError(kRecord, sizeof kRecord), 0);  // not a pool thread
  ThreadPoolThreadHandle t = ThreadPoolCreateThread(HandOverAnError, nullptr, 2);
  ASSERT_NE(t, nullptr);
  uint32_t err = 0;
  ThreadPoolInfiniteWaitForThreadExit(t, &err);
  ASSERT_EQ(err, sizeof kRecord);
  unsigned char small[4];
  EXPECT_EQ(ThreadPoolReadError(t, small, sizeof small), 0);  // too small: kept
  EXPECT_EQ(ThreadPoolGetExitCode(t, &err), 3u);
  EXPECT_EQ(err, sizeof kRecord);
  unsigned char buf[5] = {};
  EXPECT_NE(ThreadPoolReadError(t, buf, sizeof buf), 0);
  EXPECT_EQ(0, memcmp(buf, kRecord, sizeof kRecord));
  // Called only for the size it reports, now 0 because the successful read cleared the record.
  ThreadPoolGetExitCode(t, &err);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(ThreadPoolReadError(t, buf, sizeof buf), 0);
  ThreadPoolCloseThread(t);
}

TEST(Spindle, ClosingBeforeTheEndLetsTheFunctionFinish) {
  // Static, because a lambda passed as a plain function pointer cannot capture.
  static std::atomic<int> done{0};
  auto fn = [](void*) -> unsigned {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.fetch_add(1);
    return 0;
  };
  std::vector<ThreadPoolThreadHandle> ts;
  for (int i = 0; i < 8; ++i) ts.push_back(ThreadPoolCreateThread(fn, nullptr, 2));
  for (auto* t : ts) {
    ASSERT_NE(t, nullptr);
    // Drops only the handle's reference; the worker holds its own until the function returns. With
    // no handle left to wait on, the loop below polls the counter.
    ThreadPoolCloseThread(t);
  }
  for (int i = 0; i < 5000 && done.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
