// The process's cancel between the thread that waits and the thread that requests it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/common/cancel.h"
#include "core/common/testing/cancel_wait.h"

namespace {

using namespace std::chrono_literals;

using CommonTesting::WaitForCancel;

TEST(Cancel, ARequestFromAnotherThreadEndsTheWaitAndClearEndsTheRequest) {
  Common::Cancel::Clear();
  std::thread requester([] {
    // The delay makes it likely that the main thread is already waiting when the request arrives.
    std::this_thread::sleep_for(100ms);
    Common::Cancel::Request();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForCancel(10s));
  // The 5 s bound lies between the 100 ms delay and the 10 s limit, so a wait that only ran out
  // its time fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  requester.join();
  EXPECT_TRUE(Common::Cancel::Requested());
  // While it stands, a wait that begins is cancelled at once.
  EXPECT_TRUE(WaitForCancel(0ms));
  Common::Cancel::Clear();
  EXPECT_FALSE(Common::Cancel::Requested());
  EXPECT_FALSE(WaitForCancel(50ms));
}

TEST(Cancel, AHookGoneIsNeverCalledAndItsDestructorWaitsWhileItRuns) {
  Common::Cancel::Clear();
  std::atomic<int> earlierCalls{0};
  {
    const Common::Cancel::Hook gone([&] { ++earlierCalls; });
  }
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  // Held by pointer so that reset() can run the destructor in mid-callback.
  auto hook = std::make_unique<Common::Cancel::Hook>([&] {
    running = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread requester([] { Common::Cancel::Request(); });
  // The hook must have been entered before it is destroyed; otherwise it could go uncalled and
  // finished would stay false.
  for (int i = 0; i < 10000 && !running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running.load());
  // The callback still has most of its 200 ms to sleep, so finished is true afterwards only if the
  // destructor waited.
  hook.reset();
  EXPECT_TRUE(finished.load());
  requester.join();
  EXPECT_EQ(earlierCalls.load(), 0);
  Common::Cancel::Clear();
}

}  // namespace
