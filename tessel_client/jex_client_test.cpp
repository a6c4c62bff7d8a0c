// The agent client over a scripted connection: token cache and its early expiry, the retry
// policy choice, the 401 refresh, the generic round trip's additions, reconnection guards and
// the token requests' fallbacks.
#include "tessel_client/jex_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/settings.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using testing::CodeOf;

// Once a domain or a code is given, the body argument is dropped and an agent error in JSON takes
// its place. The values are pasted in unescaped, so they must not contain quotes or backslashes.
JexResponse Reply(uint32_t status, const std::string& body, const std::string& domain = "",
                  const std::string& code = "") {
  JexResponse r;
  r.status = status;
  r.body = body;
  if (!domain.empty() || !code.empty()) {
    r.body = "{\"domain\":\"" + domain + "\",\"code\":\"" + code + "\"}";
    r.headers = {"Content-Type: application/json"};
  }
  return r;
}

// The default lifetime of an hour keeps a token valid for a whole test unless the test moves the
// clock.
std::string TokenBody(const std::string& token, int expires_in = 3600) {
  return "{\"access_token\":\"" + token + "\",\"expires_in\":" + std::to_string(expires_in) + "}";
}

// Answers by "METHOD path": a queue per key, its last answer repeated; records every request.
class ScriptedConnection : public JexConnection {
 public:
  std::map<std::string, std::deque<JexResponse>> answers;
  // Grows for the life of the connection unless a test clears it, so most tests compare counts
  // taken before and after a step.
  std::vector<JexRequest> sent;
  int locationRefreshes = 0;
  std::string location = "http://127.0.0.1:1";

  // Replaces the whole queue for the key, including answers not yet used, but leaves the recorded
  // requests alone. A test can therefore change the script midway and keep counting.
  void On(const std::string& key, std::vector<JexResponse> replies) { answers[key] = {replies.begin(), replies.end()}; }
  size_t Count(const std::string& key) const {
    size_t n = 0;
    // The comparison binds tighter than the assignment, so each matching request adds 1.
    for (const auto& r : sent) n += r.method + " " + r.path == key;
    return n;
  }
  JexResponse PerformNoAnalyze(const JexRequest& request) override {
    // Recorded before the lookup, so requests without a script count too.
    sent.push_back(request);
    auto it = answers.find(request.method + " " + request.path);
    if (it == answers.end() || it->second.empty()) return Reply(404, "no script");
    JexResponse r = it->second.front();
    // The last answer stays in the queue. With answers 400, 200, 400 the third request and every
    // later one get 400.
    if (it->second.size() > 1) it->second.pop_front();
    // An exception made from the reply copies this text into its description.
    r.requestText = request.method + " " + request.path;
    return r;
  }
  std::string GetJexLocation() const override { return location; }
  // Only counts the calls; the location itself stays the same.
  void RefreshLocation() override { ++locationRefreshes; }
  void AbortRunningRequests() override {}
};

class JexClientTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so conn exists when client takes it. Both
  // share the one connection, which lets a test script answers after the client is made.
  JexClientTest() : conn(std::make_shared<ScriptedConnection>()), client(conn) {
    saved = GlobalSettings.defaultRetryPolicy;
    GlobalSettings.defaultRetryPolicy.durationMs = 200;  // keeps failing paths short
  }
  // The settings are global to the process, so the shortened policy would otherwise reach other
  // tests.
  ~JexClientTest() override { GlobalSettings.defaultRetryPolicy = saved; }

  // The single answer repeats, so later token requests get the same token until a test scripts
  // others.
  void ConnectWithToken(const std::string& token = "tok-1") {
    conn->On("POST /idp/token", {Reply(200, TokenBody(token))});
    client.ConnectOAuth2("id", "secret");
  }

  RetryPolicy saved;
  std::shared_ptr<ScriptedConnection> conn;
  JexClient client;
};

TEST_F(JexClientTest, TokenIsCachedUntilThirtySecondsBeforeItsExpiry) {
  Client::Clock::time_point now = Client::Clock::now();
  // The lambda holds a reference to now, so assigning to that variable moves the client's clock.
  client.SetClockForTesting([&] { return now; });
  // A lifetime of 100 seconds less the margin of 30 makes the first token usable for 70 seconds.
  conn->On("POST /idp/token", {Reply(200, TokenBody("tok-1", 100)), Reply(200, TokenBody("tok-2"))});
  client.ConnectOAuth2("id", "secret");
  ASSERT_EQ(conn->Count("POST /idp/token"), 1u);

  // The token was stamped with the real clock at parse time; move ours relative to it.
  now = Client::Clock::now() + std::chrono::seconds(70) - std::chrono::milliseconds(100);
  // The clock stands at 70 seconds less 100 milliseconds from this moment, not from the parse. The
  // 100 milliseconds must cover the time that has passed between the two.
  EXPECT_EQ(client.GetToken(), "tok-1");  // more than 30 s left
  now = Client::Clock::now() + std::chrono::seconds(71);
  EXPECT_EQ(client.GetToken(), "tok-2");  // less than 30 s left: refreshed
  EXPECT_EQ(conn->Count("POST /idp/token"), 2u);
}

TEST_F(JexClientTest, FreshClientRefreshesOnFirstUseAndNeedsCredentials) {
  // With no id and secret stored, the refresh fails before a request is sent, as the count of 0
  // confirms.
  EXPECT_EQ(CodeOf([&] { client.GetToken(); }), kBadCredentials);
  EXPECT_EQ(conn->Count("POST /idp/token"), 0u);
  // An explicit id with an empty secret does not borrow the stored secret.
  ConnectWithToken();
  EXPECT_EQ(CodeOf([&] { client.RefreshToken({"other", ""}, ""); }), kBadCredentials);
}

// A duration of 0 counts as no budget. The global policy, set to 200 by the fixture, then applies,
// both for a null request and for one left at its defaults.
TEST_F(JexClientTest, RetryPolicyIsTheRequestsOwnOnlyWhenItHasABudget) {
  JexRequest r;
  EXPECT_EQ(Client::GetRetryPolicy(nullptr).durationMs, 200);
  EXPECT_EQ(Client::GetRetryPolicy(&r).durationMs, 200);
  r.retryPolicy.durationMs = 42;
  EXPECT_EQ(Client::GetRetryPolicy(&r).durationMs, 42);
}

// An error is thrown only if its domain is the agent's own and its status is not 401. The code "X"
// makes even the case with an empty domain a JSON error body.
TEST_F(JexClientTest, OnlyTheAgentsOwnNon401ErrorsAreThrownFromARoundTrip) {
  struct Case {
    uint32_t status;
    const char* domain;
    bool thrown;
  } cases[] = {{401, "AGENT_CORE", false}, {500, "", false}, {404, "AGENT_CORE", true}, {404, "IDP", false}};
  for (const auto& c : cases) {
    JexErrorException e(Reply(c.status, "", c.domain, "X"));
    EXPECT_EQ(Client::IsErrorToThrow(e), c.thrown) << c.status << " " << c.domain;
  }
}

// The match is on the text "Authorization:" with its capital letter. A lower-case line therefore
// counts as not set, while a line with no value after the colon counts as set.
TEST_F(JexClientTest, HeaderHelpersCompareTheLineStartExactly) {
  jex_http_request_t r;
  EXPECT_TRUE(AuthHeaderIsNotSet(&r));
  r.request.headers = {"authorization: Bearer x"};
  EXPECT_TRUE(AuthHeaderIsNotSet(&r));
  // An empty value still adds a line, with a space after the colon, and it goes to the end of the
  // list.
  HttpRequestSetHeader(&r, "Authorization", "");
  EXPECT_EQ(r.request.headers.back(), "Authorization: ");
  EXPECT_TRUE(ExpectHeaderIsNotSet(&r));
  r.request.headers = {"Authorization:"};
  EXPECT_FALSE(AuthHeaderIsNotSet(&r));
}

TEST_F(JexClientTest, RoundTripAddsOnlyWhatIsMissingAndNeverChangesTheCallersRequest) {
  ConnectWithToken("tok-1");
  conn->On("PUT /x", {Reply(200, "ok")});
  conn->On("PATCH /x", {Reply(200, "ok")});
  conn->On("put /x", {Reply(200, "ok")});
  // The third column is the exact header list in order: the caller's lines first, then
  // Authorization, then Expect. The empty Expect line is added for "PUT" alone; "put" shows that
  // the method is compared with its case.
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::vector<std::string> sent;
  } cases[] = {
      {"PUT", {}, {"Authorization: Bearer tok-1", "Expect: "}},
      {"PUT", {"Authorization: Basic abc"}, {"Authorization: Basic abc", "Expect: "}},
      {"PUT", {"Expect: 100-continue"}, {"Expect: 100-continue", "Authorization: Bearer tok-1"}},
      {"PATCH", {}, {"Authorization: Bearer tok-1"}},
      {"put", {}, {"Authorization: Bearer tok-1"}},
  };
  for (const auto& c : cases) {
    jex_http_request_t request;
    request.request.method = c.method;
    request.request.path = "/x";
    request.request.headers = c.headers;
    jex_http_response_t* response = nullptr;
    // Removes the token request made while connecting, so that index 0 is the round trip itself.
    conn->sent.clear();
    client.HttpRoundtrip(&request, &response, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->response.status, 200u);
    EXPECT_EQ(response->response.body, "ok");
    delete response;
    ASSERT_EQ(conn->sent.size(), 1u);
    EXPECT_EQ(conn->sent[0].headers, c.sent) << c.method;
    EXPECT_EQ(request.request.headers, c.headers);
  }
  // With its own Authorization line no token is taken, even an expired one.
  client.SetClockForTesting([] { return Client::Clock::now() + std::chrono::hours(2); });
  jex_http_request_t own;
  own.request.method = "PATCH";
  own.request.path = "/x";
  own.request.headers = {"Authorization: Bearer mine"};
  jex_http_response_t* response = nullptr;
  // The clock is now two hours ahead and the token lives one hour, so any use of the cached token
  // would show up as another token request.
  size_t tokens = conn->Count("POST /idp/token");
  client.HttpRoundtrip(&own, &response, 0);
  delete response;
  EXPECT_EQ(conn->Count("POST /idp/token"), tokens);
}

// The flag asks for the agent's own errors as exceptions. A 404 relayed from another domain comes
// back as a response even with the flag set, and without it the agent's own 404 does too.
TEST_F(JexClientTest, RoundTripHandsBackHttpFailuresUnlessTheAgentsOwnAreAskedFor) {
  ConnectWithToken();
  conn->On("GET /relayed", {Reply(404, "", "CLOUD", "NotFound")});
  conn->On("GET /own", {Reply(404, "", "AGENT_CORE", "NotFound")});
  // An exception from the round trip passes straight through the lambda, where CodeOf can catch
  // it; otherwise a response must exist, as it is read without a check.
  auto trip = [&](const char* path, uint8_t flag) {
    jex_http_request_t r;
    r.request.method = "GET";
    r.request.path = path;
    jex_http_response_t* out = nullptr;
    client.HttpRoundtrip(&r, &out, flag);
    uint32_t status = out->response.status;
    delete out;
    return status;
  };
  EXPECT_EQ(trip("/relayed", 1), 404u);
  EXPECT_EQ(trip("/own", 0), 404u);
  EXPECT_EQ(CodeOf([&] { trip("/own", 1); }), kClientError);
}

TEST_F(JexClientTest, RoundTripRejectedTwiceWith401RefreshesExactlyOnce) {
  ConnectWithToken("tok-1");
  // The connection already holds tok-1, so tok-2 can only come from the refresh. This tells the
  // first request from the repeated one.
  conn->On("POST /idp/token", {Reply(200, TokenBody("tok-2"))});
  conn->On("GET /x", {Reply(401, "", "AGENT_CORE", "Unauthorized")});
  size_t before = conn->Count("POST /idp/token");
  jex_http_request_t r;
  r.request.method = "GET";
  r.request.path = "/x";
  jex_http_response_t* out = nullptr;
  // The flag is set here, yet the 401 is still returned, since that status is left out of the
  // errors thrown from a round trip.
  client.HttpRoundtrip(&r, &out, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->response.status, 401u);
  delete out;
  EXPECT_EQ(conn->Count("POST /idp/token"), before + 1);
  EXPECT_EQ(conn->Count("GET /x"), 2u);
  EXPECT_EQ(conn->sent.back().headers.at(0), "Authorization: Bearer tok-2");
}

// The status alone does not decide on a refresh; the code string counts as well. The caller still
// gets the bad credentials code that goes with a 401.
TEST_F(JexClientTest, DependencyErrorsAre401sThatDoNotRefresh) {
  ConnectWithToken();
  conn->On("GET /api/agent/v1/id", {Reply(401, "", "AGENT_CORE", "DEPENDENCY_ERROR")});
  size_t before = conn->Count("POST /idp/token");
  char buf[16];
  uint64_t needed = 0;
  EXPECT_EQ(CodeOf([&] { client.GetServerId(buf, sizeof buf, &needed); }), kBadCredentials);
  EXPECT_EQ(conn->Count("POST /idp/token"), before);
}

TEST_F(JexClientTest, GlobalTokenAnswered400TwiceFailsAfterOneRefreshAndIsNotCached) {
  ConnectWithToken("tok-1");
  // The replies follow the order of use: the global token is refused, the client's own token is
  // refreshed to tok-2, and the second try is refused. The 400 then stays for any further request.
  conn->On("POST /idp/token",
           {Reply(400, "", "IDP", "BadRequest"), Reply(200, TokenBody("tok-2")), Reply(400, "", "IDP", "BadRequest")});
  char buf[64];
  uint64_t needed = 0;
  EXPECT_EQ(CodeOf([&] { client.GetGlobalAuthToken(buf, nullptr, sizeof buf, &needed); }), kClientError);
  EXPECT_EQ(conn->Count("POST /idp/token"), 4u);  // connect, 400, refresh, 400

  conn->On("POST /idp/token", {Reply(200, TokenBody("global"))});
  client.GetGlobalAuthToken(buf, "scope-a", sizeof buf, &needed);
  EXPECT_STREQ(buf, "global");
  // The assertion is tok-2, so the refresh made during the failed call was kept.
  EXPECT_EQ(conn->sent.back().body,
            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=tok-2&scope=scope-a");
  // The global token went only to the caller's buffer; the client's own cached token is untouched.
  EXPECT_EQ(client.GetToken(), "tok-2");
}

TEST_F(JexClientTest, ReconnectionIsGuardedAndFollowsTheRecordedMode) {
  // Never connected: the location is still refreshed before the refusal.
  try {
    client.Reconnect();
    FAIL();
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.Code(), kInternalError);
    EXPECT_EQ(e.Message(), "reconnection for not connected client is impossible");
  }
  EXPECT_EQ(conn->locationRefreshes, 1);

  // A reconnection that needs itself again is refused rather than recursing: the token
  // request keeps answering "invalid client".
  conn->On("POST /idp/token", {Reply(200, TokenBody("tok-1")), Reply(401, "", "IDP", "INVALID_CLIENT")});
  client.ConnectOAuth2("id", "secret");
  // The refused refresh starts a reconnection, whose own token request is refused in the same way
  // and would need another reconnection. The guard ends this with an internal error.
  EXPECT_EQ(CodeOf([&] { client.RefreshToken(); }), kInternalError);

  // In token mode a reconnection is only the location refresh.
  conn->On("POST /idp/clients", {Reply(200, "{\"client_id\":\"c\",\"client_secret\":\"s\"}")});
  conn->On("POST /idp/token", {Reply(200, TokenBody("tok-3"))});
  client.ConnectToken("caller-token");
  // Connecting with a token registered a client of its own, so the count is taken afterwards.
  size_t clients = conn->Count("POST /idp/clients");
  int refreshes = conn->locationRefreshes;
  client.Reconnect();
  EXPECT_EQ(conn->locationRefreshes, refreshes + 1);
  EXPECT_EQ(conn->Count("POST /idp/clients"), clients);
}

TEST_F(JexClientTest, ConnectionErrorsReconnectBeforeTheRetryEngineDecides) {
  conn->On("POST /idp/clients", {Reply(200, "{\"client_id\":\"c\",\"client_secret\":\"s\"}")});
  conn->On("POST /idp/token", {Reply(200, TokenBody("tok"))});
  client.ConnectSSO();
  int refreshes = conn->locationRefreshes;
  int calls = 0;
  RetryPolicy policy{2000};
  client.WithRetries(
      [&] {
        // Only the first call fails, so the second succeeds over the renewed connection and the
        // retries end.
        if (++calls == 1) throw JexErrorException(kConnectionError, "");
      },
      &policy);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(conn->locationRefreshes, refreshes + 1);
  EXPECT_EQ(conn->Count("POST /idp/clients"), 2u);  // single sign-on made again
}

TEST_F(JexClientTest, MalformedClientReplyIsCode4AndTheSecretStaysOutOfTheLog) {
  testing::LogRecorder log;
  // Cut off after the secret: picojson's error text would quote everything after the error.
  conn->On("POST /idp/clients", {Reply(200, "{\"client_id\":\"c\",\"client_secret\":\"s3cr3t\" x")});
  EXPECT_EQ(CodeOf([&] { client.ConnectSSO(); }), kBadResponse);
  // Keeping the secret out is not enough: the log must still give the position of the syntax
  // error, or the failure could not be traced.
  bool sawPosition = false;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (line.find("can't parse client ID and secret from") != std::string::npos)
      sawPosition = line.find("syntax error at line 1") != std::string::npos;
  }
  EXPECT_TRUE(sawPosition);
  // A failed registration records no mode, so a later reconnection is refused as for a client that
  // never connected.
  EXPECT_EQ(client.ConnectedMode(), JexClient::kNotConnected);
}

TEST_F(JexClientTest, BufferResultsAlwaysReportTheNeededSize) {
  ConnectWithToken();
  conn->On("GET /api/agent/v1/registration",
           {Reply(200, "{\"cloud\":true,\"server\":\"abcde\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}")});
  // "abcde" needs 6 bytes with its NUL, so a stated size of 5 is one short although the array
  // could hold it. The filler shows that nothing was written.
  char buf[6] = "zzzzz";
  uint64_t needed = 0;
  EXPECT_EQ(CodeOf([&] { client.RegistrationGetServerAddress(buf, 5, &needed); }), kBufferTooSmall);
  EXPECT_EQ(needed, 6u);
  EXPECT_STREQ(buf, "zzzzz");
  // The size is sufficient here, so the null buffer is what gets reported.
  EXPECT_EQ(CodeOf([&] { client.RegistrationGetServerAddress(nullptr, 6, &needed); }), kNullPointer);
  client.RegistrationGetServerAddress(buf, 6, &needed);
  EXPECT_STREQ(buf, "abcde");
  client.RegistrationGetClusterId(buf, 6, &needed);
  // The reply has no cluster id, which gives an empty text: one byte for the NUL and no error.
  EXPECT_EQ(needed, 1u);
}

TEST_F(JexClientTest, NoConnectionIsAConnectionError) {
  // A client may be made without a connection; the lack shows only when an operation needs it.
  JexClient none(nullptr);
  try {
    none.Ping();
    FAIL();
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.Code(), kConnectionError);
    EXPECT_EQ(e.Message(), "client is not connected");
  }
}

}  // namespace
}  // namespace tessel
