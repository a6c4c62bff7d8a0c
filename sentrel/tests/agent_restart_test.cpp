// The agent restarts with new credentials while the service runs: the service's polling of the
// protection state must recover on its own.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/service_process.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(AgentRestart, PollingResumesWithinTwoIntervalsUnderNewCredentials) {
  testpeers::agent::FakeAgent agent;
  testkit::TempDir dir("sentrel-restart");
  std::ofstream(dir.path() + "/monitoring.yaml") << "listen:\n  http: 127.0.0.1:0\n";
  harness::ServiceProcess proc(
      SENTREL_BIN, dir.path(),
      {"AGENT_LOCATION=" + agent.Location(), "AGENT_UNIT_CFG_DIR=" + dir.path(), "AGENT_UNIT_LOG_DIR=" + dir.path()});
  const std::string state = "/api/qrx/v1/state";
  // The counters poll every 10 s.
  ASSERT_TRUE(agent.WaitFor("GET", state, 1, 20s)) << proc.OutputAndLog();
  const size_t signIns = agent.Count("POST", "/idp/clients");
  // What a restart with new credentials leaves: neither the tokens nor the client the service
  // signed in as are known any more.
  agent.RevokeTokens();
  const size_t polled = agent.Count("GET", state);
  // The next poll meets the refusal and goes again after signing in (two requests); the one
  // after it must reach the agent too, and so on.
  ASSERT_TRUE(agent.WaitFor("GET", state, polled + 3, 25s)) << proc.OutputAndLog();
  // Once, and not again at every poll after it: the client signed in anew is kept.
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), signIns + 1) << "the service signed in anew once";
  EXPECT_EQ(proc.Stop(), 0);
  const std::string logs = proc.OutputAndLog();
  EXPECT_EQ(logs.find("AVCounters. Failed to get poll /qrx counters"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authorization failed on request via jex, refreshing authorization token..."), std::string::npos);
}

}  // namespace
}  // namespace sentrel
