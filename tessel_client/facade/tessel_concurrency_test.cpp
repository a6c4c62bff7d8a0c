// The shared client under two threads: making it is serialised, a failure is no verdict for
// the next caller, and an abort from another thread ends what it waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tessel_client/facade/tessel.h"
#include "tessel_client/settings.h"
#include "tessel_client/testing/temp_home.h"
#include "testpeers/agent/silent_agent.h"

namespace {

TEST(TesselFacadeConcurrencyTest, TwoThreadsWithoutAnAgentEachMakeTheirOwnAttempt) {
  tessel::testing::TempHome nobody;
  tessel::GlobalSettings.defaultRetryPolicy.durationMs = 600;
  std::atomic<int> failures{0};
  auto attempt = [&] {
    try {
      Ostro::Tessel::GetClient();
    } catch (const Jex::Error& e) {
      failures += e.Code() == 3;
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  std::thread a(attempt), b(attempt);
  a.join();
  b.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(failures.load(), 2);
  // One after the other: each attempt spends the whole budget of 600 ms of pauses.
  EXPECT_GE(ms, 1200);

  testpeers::agent::FakeAgent agent;
  tessel::testing::ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  std::shared_ptr<Jex::Client> seen[2];
  std::thread c([&] { seen[0] = Ostro::Tessel::GetClient(); });
  std::thread d([&] { seen[1] = Ostro::Tessel::GetClient(); });
  c.join();
  d.join();
  EXPECT_EQ(seen[0].get(), seen[1].get());
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 1u);
}

// Runs call on a thread of its own and aborts the agent's calls from this one, again every
// 50 ms, until the call has ended; the milliseconds it took after the first abort.
long long AbortedAfter(const std::function<void()>& call, std::chrono::milliseconds wait) {
  std::atomic<bool> done{false};
  std::thread caller([&] {
    call();
    done = true;
  });
  std::this_thread::sleep_for(wait);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && !done; ++i) {
    Ostro::Tessel::AbortRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  caller.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Neither transfers nor pauses have a time limit here: only the abort ends the calls, whether
// the client is still being made (its lock held all the while) or made already.
TEST(TesselFacadeConcurrencyTest, AbortFromAnotherThreadEndsTheCallsInFlight) {
  ASSERT_EQ(tessel::GlobalSettings.defaultTimeoutMs, 0);
  tessel::testing::TempHome silentHome;
  testpeers::agent::SilentAgent silent(silentHome.Dir());
  uint32_t code = 0;
  const long long making = AbortedAfter(
      [&] {
        try {
          Ostro::Tessel::GetClient();
        } catch (const Jex::Error& e) {
          code = e.Code();
        }
      },
      std::chrono::milliseconds(300));
  EXPECT_EQ(code, 12u);
  EXPECT_LT(making, 2000);
  EXPECT_GT(silent.Connections(), 0);

  testpeers::agent::FakeAgent agent;
  tessel::testing::ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  (void)Ostro::Tessel::GetClient();
  agent.Script("GET", "/api/agent/v1/registration", {0, "", {}, std::chrono::seconds(3)});
  unsigned long long codeOfCall = 0;
  const long long calling = AbortedAfter(
      [&] {
        try {
          (void)Ostro::Tessel::IsRegistered();
        } catch (const Common::Error& e) {
          codeOfCall = e.GetNumber("ErrorCode");
        }
      },
      std::chrono::milliseconds(300));
  EXPECT_EQ(codeOfCall, 12u);
  EXPECT_LT(calling, 2000);
  // The client serves the next call.
  agent.ClearScripts();
  EXPECT_TRUE(Ostro::Tessel::IsRegistered());
}

}  // namespace
