// The agent client against the fake agent: the sign-in modes, the flat functions, the agent
// API operations, and no secret in any log line.
#include <chrono>
#include <cstring>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex.h"
#include "tessel_client/jex_client.h"
#include "tessel_client/key_pair.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using testing::CodeOf;
using testpeers::agent::AgentError;

// Each test gets its recorder in SetUp and has the recorded lines scanned in TearDown, so a leaked
// secret fails the very test that logged it, whatever that test was about. A test that brings a
// secret of its own must add it to extraSecrets_ before it ends.
class JexClientPeerTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    log_ = std::make_unique<testing::LogRecorder>(3);
  }
  void TearDown() override {
    // Every line of every test, at the most talkative level, against everything secret the
    // agent handed out or saw and what the test itself used.
    std::vector<std::string> secrets = Agent().Secrets();
    secrets.insert(secrets.end(), extraSecrets_.begin(), extraSecrets_.end());
    // An empty secret is skipped because find("") matches at position 0 of any line and would fail
    // the check.
    for (const auto& line : log_->Lines())
      for (const auto& s : secrets)
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << line;
        }
    log_.reset();
    // The base class goes last, since the scan above still asks Agent() for its secrets.
    AgentTest::TearDown();
  }
  // Holds the flat result's code and frees the record.
  static uint32_t Code(jex_error_t* e) {
    // The code is read before the record is freed. A null record means success and gives 0, and
    // jex_error_free accepts null, so one path serves both outcomes.
    uint32_t c = e ? e->code : 0;
    jex_error_free(e);
    return c;
  }
  // The check is an EXPECT because ASSERT macros need a function that returns void, so a failed
  // sign-in can hand back a null handle. The caller owns the handle and ends it with
  // jex_client_destroy.
  jex_client_t* ConnectFlat() {
    jex_client_t* h = nullptr;
    EXPECT_EQ(Code(jex_connect_sso(&h)), 0u);
    return h;
  }

  std::unique_ptr<testing::LogRecorder> log_;
  std::vector<std::string> extraSecrets_;
};

// Sign-in takes two requests: the registration, sent without an authorization value, and then the
// token request made with the client id that the registration gave.
TEST_F(JexClientPeerTest, SingleSignOnRegistersOnTheSocketThenTakesAClientCredentialsToken) {
  jex_client_t* h = ConnectFlat();
  ASSERT_NE(h, nullptr);
  auto clients = Agent().Requests("POST", "/idp/clients");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].transport, "unix");
  EXPECT_EQ(clients[0].Header("authorization"), "");
  auto tokens = Agent().Requests("POST", "/idp/token");
  ASSERT_EQ(tokens.size(), 1u);
  // With a start position of 0, rfind can match only at the very beginning, so this is a "starts
  // with" test.
  EXPECT_EQ(tokens[0].body.rfind("grant_type=client_credentials&client_id=sso-", 0), 0u);
  EXPECT_TRUE(log_->Has("level=inf; message=connection succeeded"));

  uint8_t registered = 0;
  EXPECT_EQ(Code(jex_client_get_is_registered(h, &registered)), 0u);
  EXPECT_EQ(registered, 1);
  char address[64];
  uint64_t needed = 0;
  EXPECT_EQ(Code(jex_client_registration_get_server_address(h, address, sizeof address, &needed)), 0u);
  EXPECT_STREQ(address, "https://cloud.invalid");
  // The size counts the terminating NUL: the address has 21 characters, so 22 is reported.
  EXPECT_EQ(needed, std::strlen(address) + 1);
  EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
}

TEST_F(JexClientPeerTest, GlobalTokenIntoASmallBufferReportsTheNeededSize) {
  jex_client_t* h = ConnectFlat();
  ASSERT_NE(h, nullptr);
  // The four letters and their NUL fill the buffer exactly, so the later comparison shows that a
  // refused call writes nothing into it.
  char small[5] = "abcd";
  uint64_t needed = 0;
  EXPECT_EQ(Code(jex_client_get_global_auth_token(h, nullptr, small, sizeof small, &needed)), kBufferTooSmall);
  EXPECT_GT(needed, 5u);
  EXPECT_STREQ(small, "abcd");
  // The caller retries with the reported size; the token is fetched anew, of the same length.
  std::vector<char> exact(needed);
  // A buffer of exactly the reported size is enough, and a successful call sets the size again.
  EXPECT_EQ(Code(jex_client_get_global_auth_token(h, nullptr, exact.data(), exact.size(), &needed)), 0u);
  EXPECT_EQ(std::strlen(exact.data()) + 1, needed);
  std::vector<char> big(4096);
  EXPECT_EQ(Code(jex_client_get_global_auth_token(h, "scope-x", big.data(), big.size(), &needed)), 0u);
  EXPECT_NE(Agent().Requests("POST", "/idp/token").back().body.find("&scope=scope-x"), std::string::npos);
  EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
}

// Null handles are tried first, then null outputs on a live handle. The second group matters more,
// because there the client could have gone to the agent before noticing.
TEST_F(JexClientPeerTest, FlatArgumentChecksComeBeforeAnyWork) {
  char buf[8];
  uint64_t needed = 0;
  uint8_t flag = 0;
  EXPECT_EQ(Code(jex_connect_sso(nullptr)), kNullPointer);
  EXPECT_EQ(Code(jex_client_destroy(nullptr)), kNullPointer);
  EXPECT_EQ(Code(jex_keypair_free(nullptr)), kNullPointer);
  EXPECT_EQ(Code(jex_client_get_global_auth_token(nullptr, "", buf, 8, &needed)), kNullPointer);
  EXPECT_EQ(Code(jex_client_get_is_registered(nullptr, &flag)), kNullPointer);
  EXPECT_EQ(Code(jex_client_registration_get_server_address(nullptr, buf, 8, &needed)), kNullPointer);
  jex_client_t* h = ConnectFlat();
  EXPECT_EQ(Code(jex_client_get_global_auth_token(h, "", nullptr, 8, &needed)), kNullPointer);
  EXPECT_EQ(Code(jex_client_get_is_registered(h, nullptr)), kNullPointer);
  EXPECT_EQ(Code(jex_client_registration_get_server_address(h, buf, 8, nullptr)), kNullPointer);
  // Signing in has already sent requests, so only the registration path is counted: none there
  // means the null outputs were refused before the agent was asked.
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/registration"), 0u);
  EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
  EXPECT_EQ(jex_error_free(nullptr), 0);
}

// The values act as a leading number would: "1" and "7x" start with a nonzero digit and choose the
// direct client, while "0", the empty text and "x1" leave the agent client in place.
TEST_F(JexClientPeerTest, ServerlessModeMakesTheDirectClientWithoutContactingTheAgent) {
  for (const char* value : {"1", "7x"}) {
    // The setting has to be in force while jex_connect_sso runs, as that call picks the kind of
    // client.
    testing::ScopedEnv serverless("TES_SERVERLESS", value);
    jex_client_t* h = nullptr;
    ASSERT_EQ(Code(jex_connect_sso(&h)), 0u) << value;
    char buf[64];
    uint64_t needed = 0;
    // The direct client names no agent location.
    EXPECT_EQ(Code(jex_client_get_server_id(h, buf, sizeof buf, &needed)), 0u);
    // A size of 37 means a server id of 36 characters plus the NUL.
    EXPECT_EQ(needed, 37u);
    EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
  }
  EXPECT_TRUE(Agent().Requests().empty());
  for (const char* value : {"0", "", "x1"}) {
    testing::ScopedEnv agent("TES_SERVERLESS", value);
    jex_client_t* h = ConnectFlat();
    EXPECT_GT(Agent().Requests().size(), 0u) << value;
    EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
    // Without this, requests of one value would satisfy the check for the next.
    Agent().ClearRequests();
  }
}

// The record must carry what the agent said, not just a code made from the status. The second case
// shows the exception: a 404 would give the client error code, but this domain and code string
// together turn it into kNotRegistered.
TEST_F(JexClientPeerTest, AgentErrorRepliesKeepTheirStatusAndDomainThroughTheFlatFunction) {
  struct Case {
    int status;
    const char* domain;
    const char* code;
    uint32_t expected;
  } cases[] = {
      // Another domain's server error is not retried: one request.
      {503, "CLOUD", "Unavailable", kServerError},
      {404, "AGENT_CORE", "AGENT_NOT_REGISTERED", kNotRegistered},
  };
  jex_client_t* h = ConnectFlat();
  for (const auto& c : cases) {
    Agent().ClearRequests();
    Agent().Script("GET", "/api/agent/v1/registration", AgentError(c.status, c.domain, c.code));
    // 7 is neither of the flag's usual values, so finding it afterwards shows that a failed call
    // leaves the output alone.
    uint8_t flag = 7;
    jex_error_t* e = jex_client_get_is_registered(h, &flag);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.expected);
    EXPECT_EQ(e->http_status, static_cast<uint32_t>(c.status));
    EXPECT_STREQ(e->domain, c.domain);
    EXPECT_STREQ(e->code_string, c.code);
    // The texts belong to the record, so they are compared before it is freed.
    jex_error_free(e);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/registration"), 1u);
  }
  EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
}

TEST_F(JexClientPeerTest, KeyPairSignInIsAcceptedByTheAgentsSignatureCheck) {
  // The unit name becomes the start of the OAuth id, which is checked below as "qrx-".
  GlobalSettings.unitName = "qrx";
  auto client = CreateJexClient();
  // The cast is unchecked and relies on the factory having made an agent client, not the direct
  // one.
  auto* jex = static_cast<JexClient*>(client.get());
  // Without a pair: the agent's shared pair from the temporary folder the env reply names.
  jex->ConnectKeyPair(nullptr);
  EXPECT_EQ(jex->ConnectedMode(), JexClient::kKeyPair);
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/env"), 1u);
  auto signIn = Agent().Requests("POST", "/idp/clients");
  ASSERT_EQ(signIn.size(), 1u);
  EXPECT_EQ(signIn[0].transport, "tcp");
  EXPECT_EQ(signIn[0].Header("authorization").rfind("Bearer pki.", 0), 0u);
  char id[128];
  uint64_t needed = 0;
  jex->GetOAuthId(id, sizeof id, &needed);
  EXPECT_EQ(std::string(id).rfind("qrx-", 0), 0u);
  // Reconnection without a stored pair loads the shared pair again.
  jex->Reconnect();
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/env"), 2u);
  EXPECT_EQ(Agent().Count("POST", "/idp/clients"), 2u);

  // With the caller's pair: a copy is kept, so reconnection signs with it, not the shared one.
  jex_keypair_t* pair = LoadKeysFromDir(Agent().TempDirectory());
  jex->ConnectKeyPair(pair);
  // Freeing the caller's pair before the reconnection proves the copy: a client that had kept the
  // pointer would now sign with released memory.
  EXPECT_EQ(Code(jex_keypair_free(pair)), 0u);
  // Counted after the sign-in, so that the comparison below covers the reconnection alone.
  size_t envs = Agent().Count("GET", "/api/agent/v1/env");
  jex->Reconnect();
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/env"), envs);
  // Two registrations were signed with the shared pair and two with the caller's.
  EXPECT_EQ(Agent().Count("POST", "/idp/clients"), 4u);
  char secret[128];
  jex->GetOAuthSecret(secret, sizeof secret, &needed);
  extraSecrets_.push_back(secret);
}

// A refused password must leave the client unconnected and still usable, so the same object then
// signs in with the right one. Its token is next given to a second client, which registers with it
// as a bearer token.
TEST_F(JexClientPeerTest, BasicAndTokenSignInOverTheLocation) {
  Agent().AddUser("operator", "pa55-w0rd");
  extraSecrets_.push_back("pa55-w0rd");
  auto client = CreateJexClient();
  auto* jex = static_cast<JexClient*>(client.get());
  EXPECT_EQ(CodeOf([&] { jex->ConnectBasic("operator", "wrong"); }), kBadCredentials);
  EXPECT_EQ(jex->ConnectedMode(), JexClient::kNotConnected);
  jex->ConnectBasic("operator", "pa55-w0rd");
  EXPECT_EQ(jex->ConnectedMode(), JexClient::kBasic);
  EXPECT_EQ(Agent().Requests("POST", "/idp/clients").back().transport, "tcp");

  char token[4096];
  uint64_t needed = 0;
  jex->GetAuthToken(token, "monitoring", sizeof token, &needed);
  auto second = CreateJexClient();
  auto* other = static_cast<JexClient*>(second.get());
  other->ConnectToken(token);
  EXPECT_EQ(other->ConnectedMode(), JexClient::kToken);
  EXPECT_EQ(Agent().Requests("POST", "/idp/clients").back().Header("authorization"), std::string("Bearer ") + token);
}

// One signed-in client goes through the operations in turn, and later steps build on the earlier
// sign-in. Most results are compared with what the fake agent recorded, so both directions of the
// exchange are covered.
TEST_F(JexClientPeerTest, AgentApiOperations) {
  GlobalSettings.unitName = "qrx";
  auto client = CreateJexClient();
  client->ConnectSSO();
  client->Ping();
  client->NotifyReady("127.0.0.1", 8443);
  EXPECT_EQ(Agent().Ready().at("qrx"), "http://127.0.0.1:8443");
  char buf[256];
  uint64_t needed = 0;
  client->GetServerId(buf, sizeof buf, &needed);
  EXPECT_STREQ(buf, "agent-0001");
  client->GetServerLocation(buf, sizeof buf, &needed);
  EXPECT_EQ(buf, Agent().Location());
  EXPECT_TRUE(client->RegistrationIsCloud());
  client->RegistrationGetTenantUUID(buf, sizeof buf, &needed);
  EXPECT_STREQ(buf, "u-1");

  jex_unit_env_t* env = client->GetUnitEnv("qrx");
  EXPECT_STREQ(env->temp_directory, Agent().TempDirectory().c_str());
  // The record returned by GetUnitEnv belongs to the caller and is released with its own function,
  // after its texts have been read.
  FreeUnitEnv(env);
  jex_http_proxy_t set{"http://proxy:3128", nullptr, "localhost"};
  client->SetProxyConfig(&set);
  EXPECT_NE(Agent().PostedProxy().find("proxy:3128"), std::string::npos);
  FreeHttpProxy(client->GetProxyConfig());

  jex_register_info info{"https://dc.invalid", 0, nullptr, "t1", nullptr, nullptr, nullptr, 0, nullptr};
  // The count is taken just before registering, so the refresh shows as exactly one more token
  // request.
  size_t tokens = Agent().Count("POST", "/idp/token");
  client->RegisterUserCredentials("user", "pw-secret", nullptr, &info);
  // The header carries the user and password in Base64, so it is this encoded form that the log is
  // searched for.
  extraSecrets_.push_back(Base64Encode("user:pw-secret"));
  EXPECT_EQ(Agent().Count("POST", "/idp/token"), tokens + 1);  // the token is refreshed
  EXPECT_EQ(Agent().Requests("PUT", "/api/agent/v1/registration").back().Header("x-forward-authorization"),
            "Basic " + Base64Encode("user:pw-secret"));
  client->Unregister(true);
  EXPECT_EQ(Agent().Requests("DELETE", "/api/agent/v1/registration").back().query, "force=true");
  EXPECT_EQ(CodeOf([&] { client->RegisterToken(nullptr, &info); }), kNullPointer);
}

// A 401 triggers one refresh and one repeat. When the repeat is refused as well, the client must
// stop and hand the 401 back instead of looping.
TEST_F(JexClientPeerTest, RoundTripRejectedTwiceWith401AsksForOneToken) {
  auto client = CreateJexClient();
  client->ConnectSSO();
  Agent().Script("GET", "/api/agent/v1/id", [] {
    auto r = AgentError(401, "AGENT_CORE", "Unauthorized");
    // Two refusals cover both the first try and its repeat; with one, the repeat would no longer
    // meet the scripted 401.
    r.times = 2;
    return r;
  }());
  // Drops the requests of the sign-in, so that the counts below belong to the round trip.
  Agent().ClearRequests();
  jex_http_request_t request;
  request.request.method = "GET";
  request.request.path = "/api/agent/v1/id";
  jex_http_response_t* response = nullptr;
  client->HttpRoundtrip(&request, &response, 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->response.status, 401u);
  // The response is allocated for the caller, who deletes it.
  delete response;
  EXPECT_EQ(Agent().Count("POST", "/idp/token"), 1u);
  EXPECT_EQ(Agent().Count("GET", "/api/agent/v1/id"), 2u);
}

TEST_F(JexClientPeerTest, RevokedCredentialsAreRecoveredBySigningInAgain) {
  jex_client_t* h = ConnectFlat();
  Agent().RevokeTokens();
  // The cached token is refused, the refresh finds the client unknown, and the client signs
  // in again the way it first did before the call is repeated.
  uint8_t registered = 0;
  EXPECT_EQ(Code(jex_client_get_is_registered(h, &registered)), 0u);
  EXPECT_EQ(registered, 1);
  // One registration comes from the first connection and one from the recovery, and the caller
  // sees only a successful call.
  EXPECT_EQ(Agent().Count("POST", "/idp/clients"), 2u);
  EXPECT_EQ(Agent().Requests("POST", "/idp/clients").back().transport, "unix");
  EXPECT_TRUE(log_->Has("Client Id and Secret are expired or not valid"));
  EXPECT_EQ(Code(jex_client_destroy(h)), 0u);
}

}  // namespace
}  // namespace tessel
