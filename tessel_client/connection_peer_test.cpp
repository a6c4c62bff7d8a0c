// The transport against the fake agent: what goes on the wire, which connections carry it,
// and how failures of the agent and of the transfer come back.
#include <set>

#include "tessel_client/connection.h"
#include "tessel_client/error_codes.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/key_pair.h"
#include "tessel_client/replies.h"
#include "tessel_client/reply_errors.h"
#include "tessel_client/requests.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using testing::AgentTest;
using testing::LogRecorder;
using testing::ScopedEnv;
using testpeers::agent::AgentError;
using testpeers::agent::Rule;
using namespace std::chrono_literals;

// Learning the location is part of construction, so each call leaves one status request in the
// agent's record before the caller sends anything. Tests that count status requests must include
// it or clear the record first.
std::shared_ptr<JexConnection> Connect() { return CreateJexConnection("", 32); }

using testing::CodeOf;

// Reduces recorded requests to the set of connection ids that carried them, so the size of the
// result is the number of distinct connections used. Three requests on one keep-alive connection
// give 1, on three connections give 3.
std::set<uint64_t> Connections(const std::vector<testpeers::agent::Recorded>& rs) {
  std::set<uint64_t> out;
  for (const auto& r : rs) out.insert(r.connection);
  return out;
}

class ConnectionTest : public AgentTest {};

TEST_F(ConnectionTest, LearnsTheLocationOverTheSocketWithThePlainStatusRequest) {
  // Must be set before Connect, because the status request whose headers are compared below goes
  // out during construction.
  GlobalSettings.unitName = "nuv";
  auto c = Connect();
  EXPECT_EQ(c->GetJexLocation(), Agent().Location());
  auto status = Agent().Requests("GET", "/api/agent/v1/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].transport, "unix");
  EXPECT_EQ(status[0].requestLine, "GET /api/agent/v1/status HTTP/1.1");
  // The whole vector is compared, so an extra header, a missing one or a changed order fails. This
  // also pins that the request carries no Authorization line.
  EXPECT_EQ(status[0].headerLines,
            (std::vector<std::string>{"Host: localhost", "Accept: */*", "User-Agent: jex-c/1.0", "X-Unit-Name: nuv"}));

  // Drops the request made by the construction; without this the count after the refresh would be
  // 2 and would not show what RefreshLocation itself sent.
  Agent().ClearRequests();
  c->RefreshLocation();
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/status"), 1u);
}

// Each way the first status exchange can go wrong must surface as an exception from the factory,
// with the code telling an unusable reply, a server error and a broken transfer apart. A 200 reply
// still fails when its JSON lacks what is needed, as with {"pid":1}.
TEST_F(ConnectionTest, DiscoveryFailuresFailTheConstruction) {
  struct Case {
    Rule rule;
    uint32_t code;
  } cases[] = {
      {Rule{.status = 200, .body = "{\"pid\":1}"}, kBadResponse},
      {Rule{.status = 200, .body = "not json"}, kBadResponse},
      {Rule{.status = 500, .body = "down"}, kServerError},
      {Rule{.drop = true}, kConnectionError},
  };
  for (const auto& c : cases) {
    // The rule has no times limit, so each pass relies on the newly scripted rule taking the place
    // of the previous one for the same route.
    Agent().Script("GET", "/api/agent/v1/status", c.rule);
    EXPECT_EQ(CodeOf([] { (void)Connect(); }), c.code) << c.rule.body;
  }
  // The last rule drops the connection and also yields kConnectionError. It is removed so that it
  // cannot pass for the failure expected next, which has to come from the missing home folder.
  Agent().ClearScripts();
  ScopedEnv nowhere("TESSEL_HOME", "/nonexistent-agent-home");
  EXPECT_EQ(CodeOf([] { (void)Connect(); }), kConnectionError);
}

// Walks the sign-in chain in order, since each step needs the previous reply: the client
// credentials buy a token, that token serves as the assertion for a second one, and it is also the
// bearer of the later requests.
TEST_F(ConnectionTest, SsoClientAndTokenGoOutExactly) {
  auto c = Connect();
  ClientCredentials creds = ParseClientCredentials(c->Perform(CreateSsoClientRequest()));
  auto sso = Agent().Requests("POST", "/idp/clients");
  ASSERT_EQ(sso.size(), 1u);
  EXPECT_EQ(sso[0].transport, "unix");
  EXPECT_EQ(sso[0].requestLine, "POST /idp/clients HTTP/1.1");
  // A POST without a body still has to declare a length of 0.
  EXPECT_EQ(sso[0].Header("content-length"), "0");
  EXPECT_EQ(sso[0].Header("authorization"), "");

  OAuth2Token token = ParseToken(c->Perform(CreateTokenRequest(creds.clientId, creds.clientSecret, "")));
  EXPECT_FALSE(token.accessToken.empty());
  // The clock is read again here, after parsing, so the expiry must lie more than 3500 seconds
  // beyond this point and not merely beyond the moment the request was sent.
  EXPECT_GT(token.expiry, std::chrono::steady_clock::now() + 3500s);
  auto sent = Agent().Requests("POST", "/idp/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transport, "tcp");
  // The expected body ends after client_secret: with no scope given, the field is left out
  // altogether. The exchange grant below passes "x" and does get a scope field.
  EXPECT_EQ(sent[0].body,
            "grant_type=client_credentials&client_id=" + creds.clientId + "&client_secret=" + creds.clientSecret);
  EXPECT_EQ(sent[0].headerLines,
            (std::vector<std::string>{"Host: " + Agent().Location().substr(7), "Accept: */*", "User-Agent: jex-c/1.0",
                                      "Content-Length: " + std::to_string(sent[0].body.size()),
                                      "Content-Type: application/x-www-form-urlencoded"}));

  // The exchange grant with the token as assertion.
  OAuth2Token global = ParseToken(c->Perform(CreateGlobalTokenRequest(token.accessToken, "x")));
  EXPECT_NE(global.accessToken, token.accessToken);
  // Two token requests are on record by now, so back() picks the exchange and not the first grant.
  EXPECT_EQ(Agent().Requests("POST", "/idp/token").back().body,
            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + token.accessToken + "&scope=x");

  // The routes a signed-in client reaches over TCP, each read by its parser.
  std::string bearer = token.accessToken;
  EXPECT_EQ(ParseServerId(c->Perform(CreateServerIdRequest(bearer))), "agent-0001");
  EXPECT_TRUE(ParseStatus(c->Perform(CreateStatusRequest(bearer))).connected);
  EXPECT_EQ(ParseRegistration(c->Perform(CreateGetRegistrationInfoRequest(bearer))).tenantUUID, "u-1");
  EXPECT_EQ(ParseZmqGateway(c->Perform(CreateZmqGatewayRequest(bearer))).address, "tcp://gw-1.invalid:5555");
  jex_register_info info{"https://dc.invalid", 0, nullptr, "t1", nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(ParseRegistration(c->Perform(CreateUserCredentialsRegistrationRequest(bearer, "u", "p", "", &info))).server,
            "https://cloud.invalid");
  (void)c->Perform(CreateUnregisterRequest(bearer, "", false));
  EXPECT_EQ(Agent().Requests("DELETE", "/api/agent/v1/registration").back().target,
            "/api/agent/v1/registration?force=false");
  // The agent keeps this proxy, and the environment request below reads "localhost" back from it,
  // so the post has to come first.
  jex_http_proxy_t proxy{"http://p:1", nullptr, "localhost"};
  (void)c->Perform(CreatePostProxyRequest(bearer, &proxy));
  EXPECT_EQ(ParseProxy(c->Perform(CreateEnvRequest())).noProxy, "localhost");
  EXPECT_EQ(ParseEnv(c->Perform(CreateUnitEnvRequest("nuv"))).logDirectory, Agent().DataDir() + "/units/nuv/log");
  (void)c->Perform(CreateNotifyReadyRequest("127.0.0.1", 8080, "nuv", bearer));
  // The host and port travel as separate arguments and end up joined into one URL, recorded under
  // the unit's name.
  EXPECT_EQ(Agent().Ready().at("nuv"), "http://127.0.0.1:8080");
  EXPECT_EQ(GetTempPath(c->Perform(CreateEnvRequest())), Agent().TempDirectory());
}

TEST_F(ConnectionTest, ClientRegistrationInEachWay) {
  GlobalSettings.unitName = "nuv";
  auto c = Connect();
  // Key pair: the shared pair from the agent's temporary folder signs "nuv:" and a number.
  jex_keypair_t* pair = LoadKeysFromDir(GetTempPath(c->Perform(CreateEnvRequest())));
  ClientCredentials viaKeys =
      ParseClientCredentials(c->Perform(CreateKeyPairClientRequest(PrepareAuthStringForPkiAuth(pair))));
  // LoadKeysFromDir hands out a raw pointer that is given back through DeleteKeyPair. The signed
  // string has been built and sent by now, and nothing below uses the pair.
  DeleteKeyPair(pair);
  // rfind with position 0 is a prefix test: it can match only at the start, so the result is 0 for
  // an id beginning with "nuv-" and npos otherwise.
  EXPECT_EQ(viaKeys.clientId.rfind("nuv-", 0), 0u);

  // The password holds a colon on purpose. Basic credentials are split at the first colon, so
  // "alice:pw:1" must still be read as user alice with password pw:1.
  Agent().AddUser("alice", "pw:1");
  ClientCredentials viaBasic = ParseClientCredentials(c->Perform(CreateBasicClientRequest("alice", "pw:1")));
  EXPECT_EQ(Agent().Requests("POST", "/idp/clients").back().Header("authorization"),
            "Basic " + Base64Encode("alice:pw:1"));
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(CreateBasicClientRequest("alice", "wrong")); }), kBadCredentials);

  // The client registered with the password gets a token, and that token then registers another
  // client; the differing ids show that a new one was made.
  OAuth2Token token = ParseToken(c->Perform(CreateTokenRequest(viaBasic.clientId, viaBasic.clientSecret, "")));
  ClientCredentials viaToken = ParseClientCredentials(c->Perform(CreateTokenClientRequest(token.accessToken)));
  EXPECT_NE(viaToken.clientId, viaBasic.clientId);
  // Single sign-on is for the socket only.
  JexRequest overTcp = CreateSsoClientRequest();
  // Only the transport changes. The same request that succeeds over the socket has to be refused
  // when it arrives over TCP.
  overTcp.useSocket = false;
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(overTcp); }), kBadCredentials);
}

TEST_F(ConnectionTest, SocketRequestsGetAConnectionEachUnlessReuseIsOn) {
  auto c = Connect();
  for (int i = 0; i < 3; ++i) (void)c->Perform(CreateLocationRequest());
  // The four are the status request made by Connect plus the three of the loop, each on a
  // connection of its own.
  EXPECT_EQ(Connections(Agent().Requests("GET", "/api/agent/v1/status")).size(), 4u);

  for (int i = 0; i < 3; ++i) (void)c->Perform(CreateEnvRequest());
  EXPECT_EQ(Connections(Agent().Requests("GET", "/api/agent/v1/env")).size(), 1u)
      << "TCP requests share one keep-alive connection";

  struct Case {
    const char* value;
    size_t connections;
  } cases[] = {{"1", 1}, {"0", 3}, {"yes", 3}};
  for (const auto& k : cases) {
    // The connection object already exists when the variable changes, so the switch has to be read
    // per request and not once at construction. Of the values tried, only "1" turns reuse on;
    // "yes" counts as off.
    ScopedEnv reuse("TESSEL_REUSE_UNIX_SOCKETS", k.value);
    Agent().ClearRequests();
    for (int i = 0; i < 3; ++i) (void)c->Perform(CreateLocationRequest());
    EXPECT_EQ(Connections(Agent().Requests()).size(), k.connections) << k.value;
  }
}

// Checks how a failed status becomes an exception. The status picks the code, while domain and
// code string come from the agent's error fields. For the two plain rules at the end, the JSON in
// the body is not taken for such fields: the domain stays empty and the code string is the status
// number, such as "401".
TEST_F(ConnectionTest, FailedRepliesCarryTheAgentsErrorFields) {
  auto c = Connect();
  struct Case {
    Rule rule;
    uint32_t code;
    const char* domain;
    const char* codeString;
    // True for just one row: a 401 whose body merely mentions INVALID_CLIENT must not be mistaken
    // for the agent rejecting the client.
    bool invalidClient;
  } cases[] = {
      {AgentError(503, "AGENT_CORE", "DEPENDENCY_ERROR", "core down"), kServerError, "AGENT_CORE", "DEPENDENCY_ERROR",
       false},
      {AgentError(503, "idp", "UNAVAILABLE"), kServerError, "idp", "UNAVAILABLE", false},
      {AgentError(401, "idp", "INVALID_CLIENT"), kBadCredentials, "idp", "INVALID_CLIENT", true},
      {Rule{.status = 401, .body = "{\"code\":\"INVALID_CLIENT\"}"}, kBadCredentials, "", "401", false},
      {Rule{
           .status = 404, .body = "{\"code\":\"X\"}", .headers = {{"Content-Type", "application/json; charset=utf-8"}}},
       kClientError, "", "404", false},
  };
  for (const auto& k : cases) {
    Agent().Script("GET", "/api/agent/v1/id", k.rule);
    // PerformNoAnalyze hands back the failed reply, so its status can be checked before
    // ThrowIfFailed turns it into an exception.
    JexResponse reply = c->PerformNoAnalyze(CreateServerIdRequest("t"));
    EXPECT_EQ(reply.status, static_cast<uint32_t>(k.rule.status));
    try {
      reply.ThrowIfFailed();
      ADD_FAILURE() << "no failure for " << k.rule.status;
    } catch (const JexErrorException& e) {
      EXPECT_EQ(e.Code(), k.code) << k.rule.body;
      EXPECT_EQ(e.Domain(), k.domain) << k.rule.body;
      EXPECT_EQ(e.CodeString(), k.codeString) << k.rule.body;
      EXPECT_EQ(IsInvalidClient(e), k.invalidClient) << k.rule.body;
      EXPECT_EQ(e.Message(), k.rule.body);
      // The request text holds method and path without the agent's location, and with a single
      // slash, unlike the log line for a failed transfer.
      EXPECT_EQ(e.RequestText(), "GET /api/agent/v1/id");
    }
  }

  Agent().Script("GET", "/api/agent/v1/id", Rule{.status = 429, .headers = {{"Retry-After", "7"}}, .times = 1});
  JexResponse limited = c->PerformNoAnalyze(CreateServerIdRequest("t"));
  // The header counts seconds and the field milliseconds, so 7 becomes 7000. The wait is only
  // reported: the 429 still comes back to the caller as a client error.
  EXPECT_EQ(limited.retryAfterMs, 7000);
  EXPECT_EQ(CodeOf([&] { limited.ThrowIfFailed(); }), kClientError);

  Agent().Script("POST", "/idp/token", Rule{.status = 400, .body = "once", .times = 1});
  // The scripted 400 gives kClientError, while the agent's own refusal gives kBadCredentials, so
  // the two codes tell which of them answered. Perform does not retry by itself, or the first call
  // would already report the second code.
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(CreateTokenRequest("a", "b", "")); }), kClientError);
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(CreateTokenRequest("a", "b", "")); }), kBadCredentials)
      << "the second request reaches the agent, which does not know the client";
}

// An HTTP/0.9 reply is a bare body without status line or headers. The rule has no times limit, so
// the same reply is first refused and then accepted, with only the environment switch changed in
// between.
TEST_F(ConnectionTest, Http09RepliesOnlyWhenEnabled) {
  auto c = Connect();
  Agent().Script("GET", "/api/agent/v1/id", Rule{.body = "{\"id\":\"old\"}", .http09 = true});
  EXPECT_EQ(CodeOf([&] { (void)c->PerformNoAnalyze(CreateServerIdRequest("t")); }), kProtocolError);
  ScopedEnv on("TESSEL_CONNECT_HTTP09", "1");
  JexResponse reply = c->PerformNoAnalyze(CreateServerIdRequest("t"));
  EXPECT_EQ(reply.body, "{\"id\":\"old\"}");
}

TEST_F(ConnectionTest, DroppedConnections) {
  auto c = Connect();
  // Nothing at all on a fresh connection.
  Agent().Script("GET", "/api/agent/v1/id", Rule{.drop = true, .times = 1});
  // Connect used only the socket, so this is the first TCP request and has to open its connection.
  // libcurl resends by itself only when a reused connection dies, so here the drop reaches the
  // caller.
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(CreateServerIdRequest("t")); }), kConnectionError);

  // A keep-alive connection dropped under a request with a body: libcurl would have to send
  // the body again, which the read callback cannot; the handle is discarded and the next
  // request runs on a fresh one.
  jex_http_proxy_t proxy{"http://p:1", "", ""};
  (void)c->PerformNoAnalyze(CreatePostProxyRequest("t", &proxy));
  Agent().Script("POST", "/idp/token", Rule{.drop = true, .times = 1});
  LogRecorder log(1);
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(CreateTokenRequest("a", "b", "")); }), kConnectionError);
  // The code alone would also fit a plain drop. The log line is what shows that the rewind case
  // was hit and the handle thrown away.
  EXPECT_TRUE(log.Has("don't reuse cURL handle after CURLE_SEND_FAIL_REWIND"));
  uint64_t dropped = Agent().Requests("POST", "/idp/token").back().connection;
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(CreateTokenRequest("a", "b", "")); }), kBadCredentials);
  // The refusal above proves the request reached the agent, and a new connection id proves that it
  // did not travel on the dropped one.
  EXPECT_NE(Agent().Requests("POST", "/idp/token").back().connection, dropped);

  // A GET on a dropped keep-alive connection is resent by libcurl on a fresh one.
  Agent().Script("GET", "/api/agent/v1/env", Rule{.drop = true, .times = 1});
  // The rule applies once and is used up by the first attempt, so the resent request gets the
  // agent's normal reply and the caller notices nothing.
  EXPECT_EQ(GetTempPath(c->Perform(CreateEnvRequest())), Agent().TempDirectory());

  // A reply that ends the keep-alive connection without saying so: the next request finds the
  // connection gone before it sends and connects again.
  Agent().Script("GET", "/api/agent/v1/env", Rule{.times = 1, .close = true});
  (void)c->Perform(CreateEnvRequest());
  (void)c->Perform(CreateEnvRequest());
  auto env = Agent().Requests("GET", "/api/agent/v1/env");
  // Earlier parts of this test also requested this route, so only the last two entries are
  // compared: the one whose connection was closed and the one after it.
  EXPECT_NE(env[env.size() - 1].connection, env[env.size() - 2].connection);
}

TEST_F(ConnectionTest, RedirectsOnlyWhenEnabledAndOnlyToTheSameHost) {
  auto c = Connect();
  // This is the same agent under another host name. Were the redirect followed, the request would
  // land in this agent's record, so counting requests is enough to show that it was not.
  std::string elsewhere = "http://localhost:" + std::to_string(Agent().Port()) + "/api/agent/v1/id";
  // Builds a request that carries a user name and password in a forwarded header, which is what
  // makes the target of a redirect matter.
  auto forwarding = [] { return CreateUnregisterUserCredentialsRequest("t", "user", "secret", "", true); };
  Agent().Script("DELETE", "/api/agent/v1/registration",
                 Rule{.status = 307, .headers = {{"Location", "/api/agent/v1/id"}}});
  EXPECT_EQ(c->PerformNoAnalyze(forwarding()).status, 307u) << "not followed without the switch";

  ScopedEnv follow("TESSEL_FOLLOW_REDIRECT", "");
  Agent().ClearRequests();
  // A 307 keeps the method, so the target is scripted for DELETE; a hop turned into a GET would
  // miss this rule and the check on the recorded hop.
  Agent().Script("DELETE", "/api/agent/v1/id", Rule{.status = 200, .body = "same host"});
  JexResponse same = c->PerformNoAnalyze(forwarding());
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(same.body, "same host");
  auto hop = Agent().Requests("DELETE", "/api/agent/v1/id");
  ASSERT_EQ(hop.size(), 1u);
  // On the same host the forwarded credentials have to survive the hop, since the second request
  // is the one that is answered.
  EXPECT_EQ(hop[0].Header("x-forward-authorization"), "Basic " + Base64Encode("user:secret"));
  // Both hops' header blocks are kept, in order.
  EXPECT_EQ(same.headers.front().rfind("HTTP/1.1 307", 0), 0u);

  Agent().Script("DELETE", "/api/agent/v1/registration", Rule{.status = 307, .headers = {{"Location", elsewhere}}});
  Agent().ClearRequests();
  LogRecorder log(1);
  // A redirect that is not followed is no transfer failure: the 307 itself comes back as the
  // reply.
  EXPECT_EQ(c->PerformNoAnalyze(forwarding()).status, 307u);
  EXPECT_EQ(Agent().Requests().size(), 1u) << "the credentials never reach the other host";
  EXPECT_TRUE(log.Has("redirect to another host is not followed"));
}

TEST_F(ConnectionTest, UnitNameLineFollowsSettingsAndOverride) {
  auto c = Connect();
  struct Case {
    const char* setting;
    const char* env;   // null: unset
    const char* line;  // null: no line
  } cases[] = {{"", nullptr, nullptr},
               {"nuv", nullptr, "nuv"},
               {"nuv", "", nullptr},
               {"", "helper", "helper"},
               {"nuv", "helper", "helper"}};
  // When set, the environment variable wins over the setting: "nuv" with "helper" sends "helper".
  // Both are changed while the connection exists, so the header has to be worked out for each
  // request.
  for (const auto& k : cases) {
    GlobalSettings.unitName = k.setting;
    ScopedEnv env("TESSEL_CONNECT_UNIT_NAME", k.env);
    Agent().ClearRequests();
    (void)c->Perform(CreateEnvRequest());
    auto lines = Agent().Requests().at(0).headerLines;
    EXPECT_EQ(lines[2], "User-Agent: jex-c/1.0");
    if (k.line) {
      // An ASSERT and not an EXPECT, because the next line reads index 3 and must not run on a
      // shorter vector.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[3], std::string("X-Unit-Name: ") + k.line);
    } else {
      // Three lines mean that the header is left out entirely, not sent with a blank value.
      EXPECT_EQ(lines.size(), 3u) << k.setting;
    }
  }
}

TEST_F(ConnectionTest, TimeOutsAndTheirLogLine) {
  auto c = Connect();
  LogRecorder log(0);
  Agent().Script("GET", "/api/agent/v1/id", Rule{.delay = 1500ms});
  JexRequest slow = CreateServerIdRequest("t");
  slow.timeoutMs = 200;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(slow); }), kConnectionError);
  // The reply is held back for 1500 ms, so returning within 1200 ms can only be the 200 ms limit
  // at work; the gap leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_TRUE(log.Has("failed to perform request GET //api/agent/v1/id (with timeout 200ms): '"));

  GlobalSettings.defaultTimeoutMs = 200;
  // A request value of 0 hands the choice to the global default, which is 200 ms here, so the call
  // still times out.
  slow.timeoutMs = 0;
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(slow); }), kConnectionError);
  GlobalSettings.defaultTimeoutMs = 0;
  auto lines = log.Lines();
  // The last line belongs to the second failure. The limit is named in the log only when the
  // request set its own, so a time-out from the default does not mention it.
  EXPECT_EQ(lines.back().find("with timeout"), std::string::npos) << lines.back();
}

TEST_F(ConnectionTest, BodiesByMethodAndUnknownMethods) {
  auto c = Connect();
  JexRequest get = CreateEnvRequest();
  get.body = "ignored";
  (void)c->Perform(get);
  EXPECT_EQ(Agent().Requests("GET", "/api/agent/v1/env").back().body, "");
  // The body on a GET is dropped before sending, and no length is declared for it. The DELETE
  // below has no body but does declare a length of 0.
  EXPECT_EQ(Agent().Requests("GET", "/api/agent/v1/env").back().Header("content-length"), "");
  (void)c->PerformNoAnalyze(CreateUnregisterRequest("t", "", true));
  EXPECT_EQ(Agent().Requests("DELETE", "/api/agent/v1/registration").back().Header("content-length"), "0");
  JexRequest odd = CreateEnvRequest();
  // Method names are case-sensitive. The empty record below shows that the request was rejected
  // before anything was sent.
  odd.method = "get";
  Agent().ClearRequests();
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(odd); }), kInvalidArgument);
  EXPECT_TRUE(Agent().Requests().empty());
}

TEST_F(ConnectionTest, ProgressCallbackSeesTheTransferAndMayEndIt) {
  auto c = Connect();
  // The callback takes a plain function pointer, so the lambda cannot capture anything; its state
  // travels through the user pointer. The object must outlive each request that points to it.
  struct Seen {
    int calls = 0;
    int64_t downloaded = 0;
    bool stop = false;
  } seen;
  auto progress = [](int64_t, int64_t dl_now, int64_t, int64_t, uint8_t* abort, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    // Keeps the highest count seen, so a later call that reports less cannot lower the result.
    s->downloaded = std::max(s->downloaded, dl_now);
    if (s->stop) *abort = 1;
  };
  JexRequest r = CreateEnvRequest();
  r.progress = progress;
  r.progressUser = &seen;
  (void)c->Perform(r);
  EXPECT_GT(seen.calls, 0);
  EXPECT_GT(seen.downloaded, 0);

  // With the reply held back, the abort must take effect while no data arrives. libcurl may call
  // back only about once a second on an idle transfer, hence a 1400 ms bound that still lies below
  // the 1500 ms delay.
  Agent().Script("GET", "/api/agent/v1/env", Rule{.delay = 1500ms, .times = 1});
  seen.stop = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { (void)c->Perform(r); }), kAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
}

// A reply over 64 MiB is refused with a clear error, with its length declared before the body
// or without any, and the transfer ends about where the body passes the limit; one at the
// limit still arrives whole.
TEST_F(ConnectionTest, RepliesOverTheLimitEndInAClearError) {
  constexpr size_t kLimit = size_t{64} << 20;
  // Needed for the undeclared row, whose body is sent without status line or headers; without the
  // switch it would end as a protocol error before its size mattered.
  ScopedEnv bare("TESSEL_CONNECT_HTTP09", "1");
  auto c = Connect();
  struct Case {
    const char* name;
    size_t size;
    bool declared;  // false: the body alone, ended by closing the connection
  } cases[] = {
      {"declared, one byte over", kLimit + 1, true},
      {"undeclared, far over", kLimit + (size_t{16} << 20), false},
      {"declared, at the limit", kLimit, true},
  };
  for (const Case& c2 : cases) {
    Agent().Script("GET", "/api/agent/v1/id",
                   Rule{.status = 200, .body = std::string(c2.size, 'x'), .times = 1, .http09 = !c2.declared});
    // Starts at zero for each row, so the highest count from one transfer cannot leak into the
    // check of the next.
    int64_t downloaded = 0;
    JexRequest r = CreateServerIdRequest("t");
    r.progress = [](int64_t, int64_t dl_now, int64_t, int64_t, uint8_t*, void* user) {
      auto* most = static_cast<int64_t*>(user);
      *most = std::max(*most, dl_now);
    };
    r.progressUser = &downloaded;
    // The limit is inclusive: 67108864 bytes arrive whole, and one byte more is refused.
    if (c2.size <= kLimit) {
      EXPECT_EQ(c->PerformNoAnalyze(r).body.size(), c2.size) << c2.name;
      continue;
    }
    LogRecorder log(0);
    try {
      (void)c->PerformNoAnalyze(r);
      ADD_FAILURE() << c2.name << ": accepted";
    } catch (const JexErrorException& e) {
      EXPECT_EQ(e.Code(), kBadResponse) << c2.name;
      EXPECT_EQ(e.Message(), "the reply is larger than 64 MiB") << c2.name;
    }
    EXPECT_TRUE(log.Has("the reply is larger than 64 MiB")) << c2.name;
    // Allows 1 MiB past the limit for data already under way. The undeclared body is 80 MiB, so
    // staying within 65 MiB proves that the transfer was cut short and not measured after the end.
    EXPECT_LE(downloaded, static_cast<int64_t>(kLimit + (size_t{1} << 20))) << c2.name;
  }
}

TEST_F(ConnectionTest, DebugLoggingNeverShowsSecrets) {
  // Installed before Connect, so the log of the first status exchange is searched as well.
  LogRecorder log(3);
  auto c = Connect();
  ClientCredentials creds = ParseClientCredentials(c->Perform(CreateSsoClientRequest()));
  OAuth2Token token = ParseToken(c->Perform(CreateTokenRequest(creds.clientId, creds.clientSecret, "")));
  (void)c->Perform(CreateServerIdRequest(token.accessToken));
  // This reply cannot be parsed as a token. It covers the failure path, where quoting the
  // offending body in the log would give the token value away.
  Agent().Script("POST", "/idp/token", Rule{.status = 200, .body = "{\"access_token\":\"leak\"}"});
  EXPECT_EQ(CodeOf([&] { (void)ParseToken(c->Perform(CreateTokenRequest(creds.clientId, creds.clientSecret, ""))); }),
            kBadResponse);
  // These two checks keep the search below from passing on an empty log: the debug lines must
  // really have been recorded.
  EXPECT_TRUE(log.Has("performing POST request to " + Agent().Location() + "/idp/token"));
  EXPECT_TRUE(log.Has(" (curl handle 0x")) << "libcurl's own account, at debug level";
  for (const auto& line : log.Lines()) {
    for (const auto& secret : Agent().Secrets()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("leak"), std::string::npos) << line;
  }
}

TEST(UrlPartsTest, CombineAndMethods) {
  struct Case {
    const char* base;
    const char* part;
    const char* url;
  } cases[] = {{"http://a/", "/p", "http://a/p"},
               {"http://a", "p", "http://a/p"},
               {"http://a/", "p", "http://a/p"},
               {"http://a", "/p", "http://a/p"},
               {"", "/p", "/p"},
               {"http://a", "", "http://a"}};
  // Base and part are joined by exactly one slash, whether both sides bring one, either does or
  // neither does.
  for (const auto& k : cases) EXPECT_EQ(CombineUrlParts(k.base, k.part), k.url);
  EXPECT_EQ(StrToMethod("GET"), CURLOPT_HTTPGET);
  EXPECT_EQ(StrToMethod("POST"), CURLOPT_POST);
  EXPECT_EQ(StrToMethod("HEAD"), CURLOPT_NOBODY);
  // These three share one option, which takes the method name as text, so the returned option
  // alone does not say which method was meant.
  for (const char* m : {"PUT", "DELETE", "PATCH"}) EXPECT_EQ(StrToMethod(m), CURLOPT_CUSTOMREQUEST);
  for (const char* m : {"", "Get", "OPTIONS"}) EXPECT_EQ(CodeOf([&] { (void)StrToMethod(m); }), kInvalidArgument) << m;
}

}  // namespace
}  // namespace tessel
