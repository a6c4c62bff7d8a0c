// One client shared by many tasks: the token cache, the connection pool and the verifier.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "sentrel/jex/client.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel::jex {
namespace {

TEST(JexConcurrencyTest, SharedClientFromManyTasks) {
  SetUnitName("monitoring");
  testpeers::agent::FakeAgent agent;
  auto c = Connect(agent.Location(), std::make_shared<AuthSharedKeypair>());
  ASSERT_TRUE(c) << c.error().Text();
  const std::string token = agent.MintRole("viewer");
  constexpr int kTasks = 8, kEach = 20;
  // 0: tokens valid; 1: being revoked; 2: revoked (the credentials with them).
  std::atomic<int> phase{0};
  std::latch go(kTasks);
  std::atomic<int> verified{0}, okBefore{0}, refusedAfter{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kTasks; ++i)
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      Client mine = c->WithHeaders({});
      for (int k = 0; k < kEach; ++k) {
        const int started = phase;
        Outcome o = (i + k) % 2 ? mine.GET("/api/agent/v1/units") : mine.GET("/api/agent/v1/id");
        const int ended = phase;
        const bool ok = !o.error && o.response && o.response->status == 200;
        const bool refused = (o.response && o.response->status == 401) || o.error.Is(ErrTokenRefused());
        // Before the revocation every request gets 200, after it every one is refused; one
        // that overlaps it may get either, and nothing else.
        if (ended == 0 && ok) ++okBefore;
        if (started == 2 && refused) ++refusedAfter;
        if ((ended == 0 && !ok) || (started == 2 && !refused) || (!ok && !refused)) ++wrong;
        // The verifier needs no credentials: every check passes throughout.
        if (mine.VerifyToken("Bearer " + token, [](auto...) { return 1; }).ok()) ++verified;
        if (k == kEach / 2 && i == 0) {
          phase = 1;
          agent.RevokeTokens();
          phase = 2;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(verified, kTasks * kEach);
  EXPECT_GE(okBefore, kEach / 2 + 1) << "at least the revoking task's own first requests";
  EXPECT_GE(refusedAfter, kEach / 2 - 1) << "at least the revoking task's own last requests";
}

}  // namespace
}  // namespace sentrel::jex
