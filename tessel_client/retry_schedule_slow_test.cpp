// The default retry policy end to end: the agent's own 503 for ever, through the flat
// function, takes six attempts and the doubling pauses, then hands back the status.
#include <chrono>
#include <regex>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

TEST(RetryScheduleSlowTest, AgentCore503ForEverMakesSixAttemptsWithDoublingPauses) {
  testpeers::agent::FakeAgent agent;
  testing::ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  testing::LogRecorder log(1);
  jex_client_t* h = nullptr;
  jex_error_t* e = jex_connect_sso(&h);
  ASSERT_EQ(e, nullptr);
  agent.Script("GET", "/api/agent/v1/registration", testpeers::agent::AgentError(503, "AGENT_CORE", "Unavailable"));
  uint8_t flag = 0;
  auto t0 = std::chrono::steady_clock::now();
  e = jex_client_get_is_registered(h, &flag);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, kServerError);
  EXPECT_EQ(e->http_status, 503u);
  EXPECT_STREQ(e->domain, "AGENT_CORE");
  jex_error_free(e);
  EXPECT_EQ(agent.Count("GET", "/api/agent/v1/registration"), 6u);
  EXPECT_GE(ms, 15000);
  EXPECT_LT(ms, 16500);

  // Each retry line tells the time since the first attempt: the pauses add up to these.
  const int64_t since[] = {500, 1500, 3500, 7500, 15000};
  std::regex re("retrying operation after ([0-9]+) ms, attempt ([0-9]+)");
  std::vector<int64_t> seen;
  for (const auto& line : log.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, re)) seen.push_back(std::stoll(m[1]));
  }
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(seen[i], since[i]) << i;
    EXPECT_LT(seen[i], since[i] + 100 * static_cast<int64_t>(i + 1)) << i;
  }
  jex_error_free(jex_client_destroy(h));
}

}  // namespace
}  // namespace tessel
