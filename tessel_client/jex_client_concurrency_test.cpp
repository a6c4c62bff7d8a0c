// Abort from another thread: a call pausing between retries ends at once with code 12.
#include <chrono>
#include <future>
#include <thread>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_client.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using Clock = std::chrono::steady_clock;

class JexClientConcurrencyTest : public testing::AgentTest {};

TEST_F(JexClientConcurrencyTest, AbortDuringARetryPauseEndsTheCallWithCode12AtOnce) {
  auto client = CreateJexClient();
  client->ConnectSSO();
  Agent().Script("GET", "/api/agent/v1/registration", testpeers::agent::AgentError(503, "AGENT_CORE", "Unavailable"));
  std::atomic<int64_t> endedAt{0};
  auto call = std::async(std::launch::async, [&] {
    uint32_t code = testing::CodeOf([&] { client->IsRegistered(); });
    endedAt = Clock::now().time_since_epoch().count();
    return code;
  });
  // The second attempt has been answered: the call is in its 1000 ms pause.
  ASSERT_TRUE(Agent().WaitFor("GET", "/api/agent/v1/registration", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto abortedAt = Clock::now();
  client->AbortAll();
  EXPECT_EQ(call.get(), kAborted);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(endedAt.load()) -
                                                                    abortedAt.time_since_epoch());
  // Far from the 900 ms or more left of the pause; room for a thread stalled by a loaded machine.
  EXPECT_LT(took.count(), 600);
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/registration"), 2u);

  // The cancellation was for the calls of that moment: a later call runs normally.
  Agent().ClearScripts();
  EXPECT_TRUE(client->IsRegistered());
}

TEST_F(JexClientConcurrencyTest, ConcurrentCallsShareOneClient) {
  auto client = CreateJexClient();
  client->ConnectSSO();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        char buf[256];
        uint64_t needed = 0;
        client->RegistrationGetServerAddress(buf, sizeof buf, &needed);
        ok += std::string(buf) == "https://cloud.invalid";
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
}  // namespace tessel
