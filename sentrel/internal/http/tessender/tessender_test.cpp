/*
 * Runs the sender against a fake agent in the same process and checks it from three sides: the
 * requests the agent counted, the lines logged and the error text returned. The fixture points the
 * unit's environment and the log at its own agent and line store, and each test then builds a
 * sender, scripts answers for a method and path, and sends. POST requests to /idp/clients stand
 * for sign-ins, so their count tells how often the sender connected anew.
 */
#include "sentrel/internal/http/tessender/tessender.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sentrel/internal/log/log.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel::tessender {
namespace {

using testpeers::agent::FakeAgent;
using testpeers::agent::Rule;
using namespace std::chrono_literals;

// The wanted phrase sits inside a longer debug message, so this body also shows that part of the
// text is enough for a retry.
const std::string kIdle502 =
    R"({"domain":"tessel","code":"BadGateway","reason":"x","debug":{"msg":"read: server closed idle connection"}})";

// Log lines shared between the logging callback and the test, hence the lock. Count gives the
// number of lines that contain the text, not the number of occurrences.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  size_t Count(std::string_view needle) {
    std::lock_guard lk(mu);
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
};

struct TESSenderTest : ::testing::Test {
  FakeAgent agent;
  // The log output holds its own reference, so a line logged after the fixture is gone still has a
  // live store to go to.
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // Stays -1 as long as the sender has not asked to end the process.
  int exitCode = -1;

  void SetUp() override {
    jex::SetUnitName("monitoring");
    // Overwrites an earlier value, because each fixture has an agent of its own and the reconnect
    // function in Sender() takes its location from the unit environment.
    setenv("AGENT_LOCATION", agent.Location().c_str(), 1);
    log::SetOutputs({log::NewLineOutput(
                        [l = lines](std::string_view s) {
                          std::lock_guard lk(l->mu);
                          l->all.emplace_back(s);
                        },
                        false)},
                    log::Level::Debug);
  }
  jex::Client Client() {
    auto c = jex::Connect(agent.Location(), std::make_shared<jex::AuthSharedKeypair>());
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  // The exit function only records the code, so the test process survives. The sender holds a
  // mutex and cannot be moved: it can be returned only because it is built directly in the
  // caller's variable, so keep this a single return expression. It must not outlive the fixture,
  // whose address the exit function captures.
  TESSender Sender() {
    return TESSender(
        Client(), [] { return jex::Connect(jex::UnitEnv().agentLocation, std::make_shared<jex::AuthSharedKeypair>()); },
        [this](int code) { exitCode = code; }, 5ms);
  }
};

TEST_F(TESSenderTest, RefusedTokenConnectsAnewOnce) {
  TESSender s = Sender();
  // Both refusals are used up within one Send, at the cost of a single reconnection.
  agent.Script("GET", "/api/qrx/v1/state", Rule{.status = 401, .times = 2});
  auto r = s.Send("GET", "/api/qrx/v1/state", std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 2u);
  EXPECT_EQ(lines->Count("Authorization failed on request via jex, refreshing authorization token..."), 1u);

  // With no limit on the rule the new client is refused too: one more sign-in makes 3, then the
  // 401 is returned as an error. The process is not ended, since the reconnection itself
  // succeeded.
  agent.Script("GET", "/api/qrx/v1/state", Rule{.status = 401, .body = "no"});
  r = s.Send("GET", "/api/qrx/v1/state", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to send JSON: unexpected response code: 401. response: 'no'. request: '<nil>'");
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 3u);
  EXPECT_EQ(exitCode, -1);
}

TEST_F(TESSenderTest, RevokedTokensLeadToASecondSignIn) {
  TESSender s = Sender();
  // Gets a token accepted first, so that the revocation has something to invalidate.
  ASSERT_TRUE(s.Send("GET", "/api/agent/v1/units", std::nullopt));
  agent.RevokeTokens();
  auto r = s.Send("GET", "/api/agent/v1/units", std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 2u);
}

// The agent restarted with new credentials: the sender's own client can no longer get a token
// at all, so no request gets a 401 to react to. The first operation connects anew and gets
// through; the client it connected is kept, so the polls after it sign in no more.
TEST_F(TESSenderTest, RefusedTokenRequestConnectsAnewOnceAndKeepsTheNewClient) {
  TESSender s = Sender();
  ASSERT_TRUE(s.Send("GET", "/api/qrx/v1/state", std::nullopt));
  agent.RevokeTokens();
  for (int poll = 0; poll < 3; ++poll) {
    auto r = s.Send("GET", "/api/qrx/v1/state", std::nullopt);
    ASSERT_TRUE(r) << "poll " << poll << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  // If the new client were dropped after use, each of the three polls would sign in and the count
  // would be 4.
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 2u) << "one sign-in at start, one after the restart";
  EXPECT_EQ(lines->Count("Authorization failed on request via jex, refreshing authorization token..."), 1u);
  // A fresh authorization value comes from the kept client too.
  auto t = s.AuthToken();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(agent.Count("POST", "/idp/clients"), 2u);
  EXPECT_EQ(exitCode, -1);
}

TEST_F(TESSenderTest, FailedReconnectionEndsTheProcessWith127) {
  // This style starts the test binary again for the child process instead of going on from a fork,
  // where only the calling thread would exist. The sender inside uses the one-argument
  // constructor, so its real exit is what gets tested.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TESSender s(Client());
        (void)s.Send("GET", "/api/agent/v1/units", std::nullopt);  // a cached token to refuse
        agent.RevokeTokens();
        agent.Script("POST", "/idp/clients", Rule{.status = 500});
        (void)s.Send("GET", "/api/agent/v1/units", std::nullopt);
      },
      ::testing::ExitedWithCode(127), "");
}

TEST_F(TESSenderTest, IdleConnection502IsRetriedTenTimes) {
  TESSender s = Sender();
  agent.Script("GET", "/api/qrx/v1/state", Rule{.status = 502, .body = kIdle502});
  auto r = s.Send("GET", "/api/qrx/v1/state", std::nullopt);
  ASSERT_FALSE(r);
  // One first attempt and ten retries; a line is logged per retry, so the log counts below are 10.
  EXPECT_EQ(agent.Count("GET", "/api/qrx/v1/state"), 11u);
  EXPECT_EQ(lines->Count("Request via jex failed with BadGateway, retrying"), 10u);
  EXPECT_EQ(lines->Count("retry in=5ms"), 10u) << lines->all.back();
  EXPECT_EQ(r.error().Text(),
            "failed to send JSON: unexpected response code: 502. response: '" + kIdle502 + "'. request: '<nil>'");

  // Three failures stay within the ten retries, so the fourth request gets through.
  agent.Script("GET", "/api/qrx/v1/state", Rule{.status = 502, .body = kIdle502, .times = 3});
  EXPECT_TRUE(s.Send("GET", "/api/qrx/v1/state", std::nullopt));
}

TEST_F(TESSenderTest, Other502AnswersAreNotRetried) {
  TESSender s = Sender();
  // In turn: a foreign domain, the phrase outside debug.msg, a domain in different case, and a
  // body that is not JSON. Only the last one logs a line; an empty logLine skips that check.
  struct Case {
    std::string body;
    std::string logLine;
  } cases[] = {
      {R"({"domain":"other","code":"c","debug":{"msg":"server closed idle connection"}})", ""},
      {R"({"domain":"tessel","code":"c","message":"server closed idle connection","debug":{"msg":"no"}})", ""},
      {R"({"domain":"Tessel","code":"c","debug":{"msg":"server closed idle connection"}})", ""},
      {"<html>bad gateway</html>", "Failed to marshall body to error in response with 502 code"},
  };
  for (const auto& c : cases) {
    // Requests add up over the loop, so they are cleared for the count of 1 to hold in each case.
    agent.ClearRequests();
    agent.Script("GET", "/api/qrx/v1/state", Rule{.status = 502, .body = c.body});
    auto r = s.Send("GET", "/api/qrx/v1/state", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(agent.Count("GET", "/api/qrx/v1/state"), 1u) << c.body;
    EXPECT_NE(r.error().Text().find("response: '" + c.body + "'"), std::string::npos);
    if (!c.logLine.empty()) {
      EXPECT_EQ(lines->Count(c.logLine), 1u);
    }
  }
}

TEST_F(TESSenderTest, MethodsAndBodies) {
  TESSender s = Sender();
  agent.ClearRequests();
  // Method names are case-sensitive, and an unknown one fails before anything reaches the agent.
  auto lower = s.Send("get", "/api/agent/v1/units", std::nullopt);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Text(), "failed to send JSON: failed to send request - not implemented method 'get'");
  EXPECT_TRUE(agent.Requests().empty());

  auto body = BodyValue::JSON("state", {{"enabled", true}, {"count", 3}});
  ASSERT_TRUE(s.Send("GET", "/api/agent/v1/units", body));
  // A GET drops the body it was given.
  EXPECT_EQ(agent.Requests("GET", "/api/agent/v1/units").back().body, "");

  agent.Script("PUT", "/api/qrx/v1/state", Rule{.status = 204, .times = 1});
  auto put = s.Send("PUT", "/api/qrx/v1/state", body);
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(agent.Requests("PUT", "/api/qrx/v1/state").back().body, R"({"enabled":true,"count":3})");
  // The GET and the PUT; the rejected method logged no completion.
  EXPECT_EQ(lines->Count("TESSender Send completed"), 2u);

  agent.Script("POST", "/api/qrx/v1/state", Rule{.status = 400, .body = "bad"});
  auto post = s.Send("POST", "/api/qrx/v1/state", BodyValue::Bytes("ab"));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Text(),
            "failed to send JSON: unexpected response code: 400. response: 'bad'. request: '[]byte{0x61, 0x62}'");
  EXPECT_EQ(agent.Requests("POST", "/api/qrx/v1/state").back().body, "ab");
  // The 400 rule is still in force, so the same failure now shows a JSON value as a literal
  // instead of bytes.
  auto posted = s.Send("POST", "/api/qrx/v1/state", body);
  EXPECT_NE(posted.error().Text().find("request: 'state{enabled:true, count:3}'"), std::string::npos);

  httpx::Headers extra;
  extra.Set("X-Extra", "1");
  ASSERT_TRUE(s.SendWithHeaders("GET", "/api/agent/v1/id", std::nullopt, &extra));
  EXPECT_EQ(agent.Requests("GET", "/api/agent/v1/id").back().Header("x-extra"), "1");
  auto t = s.AuthToken({"ignored"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rfind("Bearer ", 0), 0u);
}

}  // namespace
}  // namespace sentrel::tessender
