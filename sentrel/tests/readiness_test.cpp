// Readiness as the agent sees it: the location the service announces must answer, whatever
// address it listens on.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/service_process.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

// The location announced for the unit, once it came.
std::string Announced(const testpeers::agent::FakeAgent& agent) {
  for (int i = 0; i < 1000; ++i) {
    auto ready = agent.Ready();
    if (auto it = ready.find("monitoring"); it != ready.end()) return it->second;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST(Readiness, AnnouncedLocationAnswersForEachListenAddress) {
  struct Case {
    const char* listen;
    const char* announcedHost;
    const char* reachAt;  // where the test sends its health check
  } cases[] = {
      {"127.0.0.1:0", "localhost", "127.0.0.1"},
      {"127.0.0.2:0", "127.0.0.2", "127.0.0.2"},  // loopback too on Linux, but not what localhost names
      {":0", "localhost", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    testpeers::agent::FakeAgent agent;
    testkit::TempDir dir("sentrel-ready");
    std::ofstream(dir.path() + "/monitoring.yaml") << "listen:\n  http: \"" << c.listen << "\"\n";
    harness::ServiceProcess proc(
        SENTREL_BIN, dir.path(),
        {"AGENT_LOCATION=" + agent.Location(), "AGENT_UNIT_CFG_DIR=" + dir.path(), "AGENT_UNIT_LOG_DIR=" + dir.path()});
    std::string location = Announced(agent);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(location, m, std::regex(R"(^http://([^:]+):(\d+)$)")))
        << c.listen << ": " << location << "\n"
        << proc.OutputAndLog();
    EXPECT_EQ(m[1].str(), c.announcedHost) << c.listen;
    auto url =
        httpx::Url::Parse(std::string("http://") + c.reachAt + ":" + m[2].str() + "/api/monitoring/v1/healthcheck");
    httpx::Request r = httpx::NewRequest("GET", *url);
    auto resp = (*httpx::NewClient())->Do(r);
    ASSERT_TRUE(resp) << c.listen << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200) << c.listen;
    EXPECT_EQ(proc.Stop(), 0) << c.listen;
  }
}

}  // namespace
}  // namespace sentrel
