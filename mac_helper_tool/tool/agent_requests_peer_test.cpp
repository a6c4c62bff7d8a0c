// Agent requests as the per-user agent performs them: the method's text decides what goes
// out, and every failure reaches the caller as an error, never as an empty success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/tool/per_user_work.h"
#include "mac_helper_tool/tool/testing/per_user_instance.h"
#include "tessel_client/settings.h"

namespace {

using HelperTesting::Agent;
using Xpc::Value;

// Sets only the status and the body; the rule's other fields, such as drop, keep their defaults.
testpeers::agent::Rule Answer(int status, std::string body) {
  testpeers::agent::Rule r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A case expects a body, an error or, for the empty 204, neither, but never both. The last two
// replies show that the text check comes before the status: 0xC3 opens a two-byte UTF-8 sequence
// that never ends, so the 409 is reported as unreadable text and its bytes are not passed on as
// the error.
TEST(AgentRequests, RepliesAndFailuresReachTheCaller) {
  struct Case {
    const char* method;  // as the caller names it
    const char* sent;    // as it goes out
    int status;
    std::string reply;
    std::optional<std::string> body;
    std::optional<std::string> error;
  } cases[] = {
      {"GET", "GET", 200, "hello", "hello", std::nullopt},
      {"get", "GET", 200, "lower", "lower", std::nullopt},
      {"OPTIONS", "GET", 200, "other", "other", std::nullopt},
      {"POST", "POST", 201, "created", "created", std::nullopt},
      {"DELETE", "DELETE", 204, "", std::nullopt, std::nullopt},
      {"GET", "GET", 404, "not found", std::nullopt, "not found"},
      {"PUT", "PUT", 500, "", std::nullopt, "The agent answered with HTTP status 500"},
      {"GET", "GET", 200, "\xff\xfe", std::nullopt, "The agent's reply (HTTP status 200) is not UTF-8 text"},
      {"PATCH", "PATCH", 409, "\xc3", std::nullopt, "The agent's reply (HTTP status 409) is not UTF-8 text"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case keeps the request counts below from mixing, as several cases
    // go out as GET.
    const std::string path = "/api/test/case" + std::to_string(n++);
    // Scripted under the method that goes out, not the one the caller names: "OPTIONS" must arrive
    // as a GET to find its answer.
    Agent().Script(c.sent, path, Answer(c.status, c.reply));
    auto r = Harbrix::PerformJexRequest(c.method, path, "{\"x\":1}");
    EXPECT_EQ(r.body, c.body) << path;
    // Stops the test on a mismatch, because the next step dereferences the error.
    ASSERT_EQ(r.error.has_value(), c.error.has_value()) << path;
    if (c.error) {
      EXPECT_EQ(Harbrix::ErrorDescription(*r.error), *c.error) << path;
    }
    // Exactly one request, also for the 404, 409 and 500 answers: an HTTP failure is reported and
    // not tried again.
    ASSERT_EQ(Agent().Count(c.sent, path), 1u) << path;
    // The body is handed over for a GET too, but only the other methods are held to delivering it.
    if (std::string(c.sent) != "GET") {
      EXPECT_EQ(Agent().Requests(c.sent, path)[0].body, "{\"x\":1}");
    }
  }
}

TEST(AgentRequests, AnAgentThatIsGoneIsAnError) {
  // The shared client exists (made by an earlier request) or is made now; either way a
  // request the agent drops is answered with the facade's failure.
  Agent().Script("GET", "/api/test/warm", Answer(200, "ok"));
  // Shows that the agent can be reached first, so the failure further down comes from the drop.
  ASSERT_FALSE(Harbrix::PerformJexRequest("GET", "/api/test/warm", "").error);
  testpeers::agent::Rule drop;
  drop.drop = true;
  // Dropped connections are retried within the client's budget; keep it short here.
  const auto saved = tessel::GlobalSettings.defaultRetryPolicy;
  // The settings are global to the process. They are put back right after the request and before
  // the checks, since a failing ASSERT leaves the function and would pass the 200 ms budget on to
  // later tests.
  tessel::GlobalSettings.defaultRetryPolicy.durationMs = 200;
  Agent().Script("GET", "/api/test/dropped", drop);
  auto r = Harbrix::PerformJexRequest("GET", "/api/test/dropped", "");
  tessel::GlobalSettings.defaultRetryPolicy = saved;
  EXPECT_FALSE(r.body);
  ASSERT_TRUE(r.error);
  // This text comes from the catch-all branch: a dropped connection surfaces as an exception other
  // than Jex::Error, whose own message would otherwise have been used.
  EXPECT_EQ(Harbrix::ErrorDescription(*r.error), "Unknown exception occurred");
}

TEST(AgentRequests, ThroughTheHelpersProtocol) {
  HelperTesting::PerUserInstance helper;
  Agent().Script("GET", "/api/test/protocol", Answer(404, "not found"));
  auto r = helper.Call(Harbrix::Method::kPerformJexRequest, {Value::Int(getuid()), Value::String("get"),
                                                             Value::String("/api/test/protocol"), Value::String("")});
  // The call itself succeeds even though the agent said 404; the failure travels as the second
  // reply value, beside a null body. The lower-case "get" finds the rule scripted for GET.
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_TRUE(r.values[0].IsNull());
  EXPECT_EQ(Harbrix::ErrorDescription(r.values[1]), "not found");

  Agent().Script("GET", "/api/test/protocol-ok", Answer(200, "[1]"));
  r = helper.Call(Harbrix::Method::kPerformJexRequest, {Value::Int(getuid()), Value::String("GET"),
                                                        Value::String("/api/test/protocol-ok"), Value::String("")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].AsText(), "[1]");
  EXPECT_TRUE(r.values[1].IsNull());

  // Another user's request is refused before anything leaves.
  r = helper.Call(Harbrix::Method::kPerformJexRequest, {Value::Int(getuid() + 1), Value::String("GET"),
                                                        Value::String("/api/test/refused"), Value::String("")});
  // A refusal is a normal reply as well, with the error in second place. The count of 0 shows that
  // the user id was checked before the agent was asked.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Harbrix::ErrorDescription(r.values[1]), Harbrix::kWrongUid);
  EXPECT_EQ(Agent().Count("GET", "/api/test/refused"), 0u);
}

// With true the request takes the longer way, through a root instance that hands it to the
// registered agent. The cases cover the three reply shapes that must survive the extra leg: a body
// alone, two nulls, and an error alone.
TEST(AgentRequests, TheRootInstanceForwardsToTheAgentAndItsReplyComesBackUnchanged) {
  HelperTesting::PerUserInstance helper(true);
  struct Case {
    int status;
    std::string reply;
    bool body_null;
    std::string error;
  } cases[] = {
      {200, "forwarded", false, ""}, {204, "", true, ""}, {500, "", true, "The agent answered with HTTP status 500"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/api/test/forwarded" + std::to_string(n++);
    Agent().Script("POST", path, Answer(c.status, c.reply));
    auto r = helper.Call(Harbrix::Method::kPerformJexRequest,
                         {Value::Int(getuid()), Value::String("POST"), Value::String(path), Value::String("b")});
    ASSERT_TRUE(r.ok()) << path;
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0].IsNull(), c.body_null) << path;
    if (!c.body_null) {
      EXPECT_EQ(r.values[0].AsText(), c.reply);
    }
    // A null error is read as an empty text, so one comparison covers success and failure and
    // prints the text of an unexpected error.
    EXPECT_EQ(r.values[1].IsNull() ? "" : Harbrix::ErrorDescription(r.values[1]), c.error) << path;
    // One request in all: forwarding must not perform it a second time on the way.
    EXPECT_EQ(Agent().Count("POST", path), 1u);
  }
}

}  // namespace
