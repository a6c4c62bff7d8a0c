// The shared client under two threads: making it is serialised, and a failure is no verdict
// for the next caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tessel_client/facade/tessel.h"
#include "tessel_client/settings.h"
#include "tessel_client/testing/temp_home.h"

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

}  // namespace
