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
  std::latch go(kTasks);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kTasks; ++i)
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      Client mine = c->WithHeaders({});
      for (int k = 0; k < kEach; ++k) {
        Outcome o = (i + k) % 2 ? mine.GET("/api/agent/v1/units") : mine.GET("/api/agent/v1/id");
        bool reqOk = !o.error && o.response->status == 200;
        bool tokOk = mine.VerifyToken("Bearer " + token, [](auto...) { return 1; }).ok();
        if (reqOk && tokOk) ++ok;
        if (k == kEach / 2 && i == 0) agent.RevokeTokens();  // every task then meets a 401
      }
    });
  for (auto& t : ts) t.join();
  // After the revocation the client cannot get a new token (its credentials are gone too),
  // so some requests fail; none may crash or race.
  EXPECT_GE(ok.load(), kEach / 2);
}

}  // namespace
}  // namespace sentrel::jex
