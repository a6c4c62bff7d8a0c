// The service against the fake agent: as a process (start-up, readiness, token check, exit
// codes, logs free of secrets) and in-process (every route of the authenticated router).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <regex>
#include <thread>

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/agent_service.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel {
namespace {

using testpeers::agent::FakeAgent;
using testpeers::agent::Mint;
using testpeers::agent::Rule;
using namespace std::chrono_literals;

using harness::AnnouncedPort;
using testkit::TempDir;

harness::Reply Get(int port, const std::string& target, const std::string& token = "") {
  static harness::Http http;
  return http.Get(port, target, token);
}

// `sentrel` as a child process in a temporary working folder, against the fake agent.
struct Service {
  TempDir dir{"sentrel-e2e"};
  harness::AgentService svc;
  const pid_t pid;

  explicit Service(const FakeAgent& agent) : svc(SENTREL_BIN, agent, dir.path()), pid(svc.pid()) {}
  // The exit code, or -1 when the process still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 10s) { return svc.Wait(timeout); }
  // SIGINT once the service catches it, then the exit code.
  int Stop() { return svc.Stop(); }
  std::string Logs() const { return svc.Logs(); }
};

TEST(AgentE2E, ServiceSignsInAnnouncesItselfAndChecksTokens) {
  FakeAgent agent;
  Service svc(agent);
  int port = AnnouncedPort(agent);
  ASSERT_NE(port, 0) << svc.Logs();
  EXPECT_EQ(agent.Ready().at("monitoring"), "http://localhost:" + std::to_string(port));
  EXPECT_EQ(Get(port, "/api/monitoring/v1/healthcheck").status, 200);

  const std::string events = "/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0";
  std::string viewer = agent.MintRole("viewer");
  auto ok = Get(port, events, viewer);
  EXPECT_EQ(ok.status, 200) << ok.body << svc.Logs();

  std::string op = agent.MintRole("operator");
  EXPECT_EQ(Get(port, events, op).status, 403);

  Mint expired;
  expired.exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 5;
  Mint none;
  none.alg = "none";
  Mint hs;
  hs.alg = "HS256";
  Mint unpublished;
  unpublished.unpublishedKey = true;
  std::vector<std::string> refused = {"", agent.MintToken(expired), agent.MintToken(none), agent.MintToken(hs),
                                      agent.MintToken(unpublished)};
  for (auto* m : {&expired, &none, &hs, &unpublished}) m->scope = {{"t", "monitoring", "/", "admin"}};
  for (auto* m : {&expired, &none, &hs, &unpublished}) refused.push_back(agent.MintToken(*m));
  for (const auto& t : refused) EXPECT_EQ(Get(port, events, t).status, 401) << t;

  EXPECT_EQ(svc.Stop(), 0);
  std::string logs = svc.Logs();
  EXPECT_NE(logs.find("Access denied: no valid role, but valid resource namespace"), std::string::npos);
  EXPECT_NE(logs.find("Tessel NotifyReady succeeded"), std::string::npos);
  EXPECT_NE(logs.find("Application exited"), std::string::npos);

  // Nothing secret in any line: tokens, their signatures, client secrets, sign-in proofs.
  std::vector<std::string> secrets = agent.Secrets();
  for (const auto& t : refused)
    if (!t.empty()) secrets.push_back(t);
  secrets.push_back(viewer);
  secrets.push_back(op);
  for (const std::string& t : {viewer, op}) secrets.push_back(t.substr(t.rfind('.') + 1));
  ASSERT_GE(agent.Secrets().size(), 3u);
  for (const auto& s : secrets) {
    if (s.size() > 8) {
      EXPECT_EQ(logs.find(s), std::string::npos) << "secret in the logs: " << s.substr(0, 16);
    }
  }
}

TEST(AgentE2E, RefusedTokenAtStartUpSignsInAgain) {
  FakeAgent agent;
  // Both sendings of the first unit-list request are refused, so the sender connects anew.
  agent.Script("GET", "/api/agent/v1/units", Rule{.status = 401, .times = 2});
  Service svc(agent);
  ASSERT_NE(AnnouncedPort(agent), 0) << svc.Logs();
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 2u);
  EXPECT_NE(svc.Logs().find("refreshing authorization token"), std::string::npos);
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(AgentE2E, FailingSignInAgainEndsTheProcessWith127) {
  FakeAgent agent;
  agent.Script("GET", "/api/agent/v1/units", Rule{.status = 401});
  agent.Script("POST", "/idp/clients", Rule{.status = 500, .after = 1});
  Service svc(agent);
  EXPECT_EQ(svc.Wait(), 127) << svc.Logs();
  EXPECT_NE(svc.Logs().find("Failed to connect to jex"), std::string::npos);
}

// The agent publishes a new signing key: a token under it is let in as soon as the service may
// fetch the key set again, even when a forged token named that key id before it was
// published, and even when it comes right after a fetch.
TEST(AgentE2E, ANewSigningKeyIsAcceptedOnceTheNextFetchIsAllowed) {
  using Clock = std::chrono::steady_clock;
  FakeAgent agent;
  Service svc(agent);
  int port = AnnouncedPort(agent);
  ASSERT_NE(port, 0) << svc.Logs();
  const std::string events = "/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0";
  ASSERT_EQ(Get(port, events, agent.MintRole("viewer")).status, 200) << "the first key set is fetched";
  // The agent names its keys key-1, key-2, ...: a forged token names the next one early.
  Mint early;
  early.kid = "key-2";
  early.scope = {{"t", "monitoring", "/", "admin"}};
  EXPECT_EQ(Get(port, events, agent.MintToken(early)).status, 401);
  const size_t fetches = agent.Count("GET", "/idp/keys");

  agent.RotateSigningKey(false);  // key-2, published now, right after the service's fetch
  const auto start = Clock::now();
  auto r = Get(port, events, agent.MintRole("viewer"));
  EXPECT_EQ(r.status, 200) << "a key published after a forged token named it" << svc.Logs();
  EXPECT_LT(Clock::now() - start, 3s) << "waits for the next fetch the spacing allows, no longer";
  EXPECT_EQ(agent.Count("GET", "/idp/keys"), fetches + 1);
  // Tokens under it now pass from the cache.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(port, events, agent.MintRole("viewer")).status, 200);
  EXPECT_EQ(agent.Count("GET", "/idp/keys"), fetches + 1);
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(AgentE2E, ProtectionServiceMustBeNamedExactly) {
  FakeAgent agent;
  agent.SetUnits({"monitoring", "Kestrix-protect-service", "kestrix-protect-service "});
  Service svc(agent);
  int port = AnnouncedPort(agent);
  ASSERT_NE(port, 0) << svc.Logs();
  // Without the protection service the long-poll module is not built: 404 after the token check.
  EXPECT_EQ(Get(port, "/api/monitoring/v1/wsc_events?timeout=0s&timestamp=0", agent.MintRole("viewer")).status, 404);
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_NE(svc.Logs().find("QRXIsInstalled=false"), std::string::npos) << svc.Logs();
}

TEST(AgentE2E, AgentAnswersThatFailStartUp) {
  struct Case {
    std::string method, path;
    Rule rule;
    std::string text;
  } cases[] = {
      {"POST", "/idp/clients", Rule{.status = 403},
       "failed to init tessel notifier: failed to connect jex: http error: 403 Forbidden"},
      {"GET", "/api/agent/v1/units", Rule{.status = 204},
       "failed to check is QRX installed: unexpected response code: 204\""},
      {"GET", "/api/agent/v1/units", Rule{.status = 200, .body = "{\"name\":1}"},
       "failed to check is QRX installed: failed to parse GET units: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeAgent agent;
    agent.Script(c.method, c.path, c.rule);
    Service svc(agent);
    EXPECT_EQ(svc.Wait(), 1);
    EXPECT_NE(svc.Logs().find(c.text), std::string::npos) << svc.Logs();
  }
}

// Every route on the authenticated router, so that routes added later are covered too.
TEST(AgentInProcess, EveryAuthenticatedRouteChecksTheToken) {
  FakeAgent agent;
  // The stores open their files in the working folder: a temporary one, not the test's.
  TempDir dir;
  dir.Chdir();
  harness::WriteListenAnyConfig(dir.path());
  setenv("AGENT_LOCATION", agent.Location().c_str(), 1);
  setenv("AGENT_UNIT_CFG_DIR", dir.path().c_str(), 1);
  setenv("AGENT_UNIT_LOG_DIR", dir.path().c_str(), 1);
  // The first two readiness notifications are refused: the service tries again.
  agent.Script("PUT", "/api/agent/v1/units/monitoring", Rule{.status = 500, .times = 2});
  // Left alive (and reachable): its detached tasks may still run at the end.
  static app::App* app = new app::App();
  app->watchSignals = false;
  app->notifyRetry = 20ms;
  std::atomic<int> code{-1};
  std::thread main([&] { code = app->Main({}); });
  // A check that fails below ends the test with its message: the service is stopped and its
  // thread joined, not left joinable.
  struct StopOnExit {
    std::thread& t;
    ~StopOnExit() {
      if (!t.joinable()) return;
      app->signalChannel.TrySend(SIGINT);
      t.join();
    }
  } stopOnExit{main};
  for (int i = 0; i < 5000 && app->listenPort == 0; ++i) std::this_thread::sleep_for(1ms);
  int port = app->listenPort;
  ASSERT_NE(port, 0);
  auto routes = app->authRouter.Routes();
  ASSERT_FALSE(routes.empty());
  std::string wrongNs = agent.MintRole("admin", "elsewhere");
  for (const auto& r : routes) {
    std::string path = std::regex_replace(r.path, std::regex(R"(\{[^/}]+\})"), "x");
    if (r.prefix) path += "x";
    std::string q;
    for (const auto& k : r.queries) q += (q.empty() ? "?" : "&") + k + "=0";
    SCOPED_TRACE(path + q);
    EXPECT_EQ(Get(port, path + q).status, 401);
    EXPECT_EQ(Get(port, path + q, wrongNs).status, 403);
  }
  EXPECT_TRUE(agent.WaitFor("PUT", "/api/agent/v1/units/monitoring", 3));
  for (int i = 0; i < 5000 && agent.Ready().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(agent.Ready()["monitoring"], "http://localhost:" + std::to_string(port));
  app->signalChannel.TrySend(SIGINT);
  main.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace sentrel

// The in-process service is left running when the tests end, as the program itself leaves its
// tasks: like the program, this one ends with _exit. Teardown at exit (the crypto library's
// clean-up among it) would run under the service's threads, some of which end at that moment.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that would run at exit; run it here.
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  ::_exit(code);
}
