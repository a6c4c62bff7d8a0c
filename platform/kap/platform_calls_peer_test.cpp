// The cloud platform calls against the platform's peer with a token minted by the fake agent,
// and the tenant id read from tokens of every shape.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/common/testing/logging_double.h"
#include "http/client/rest_client.h"
#include "platform/kap/platform_calls.h"
#include "tessel_client/facade/tessel.h"
#include "tessel_client/testing/agent_fixture.h"
#include "testpeers/account_service/test_certificates.h"
#include "testpeers/agent/fake_agent.h"
#include "testpeers/cloud_platform/cloud_platform.h"
#include "testpeers/pki/pki.h"

namespace Ostro::Platform {
namespace {

namespace peer = testpeers::cloud_platform;

// Returns a copy of the error, so its code and cause can be checked after the handler has ended.
// When nothing is thrown, the failure is recorded without stopping the test and a default error
// comes back. An exception of another type passes through to the test framework.
Common::Error Caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Common::Error();
}

// The platform speaks TLS with a certificate of the test CA, which SSL_CERT_FILE names.
testpeers::account_service::TestCertificates& Certificates() {
  // Built on first use and then shared by the tests in this process. The CA file given to the
  // client and the certificate shown by the peer have to come from the same set, or the TLS
  // handshake would be refused.
  static testpeers::account_service::TestCertificates certificates;
  return certificates;
}

peer::Options OverTls() {
  peer::Options options;
  options.certPem = Certificates().Good().certPem;
  options.keyPem = Certificates().Good().keyPem;
  return options;
}

// The token names the algorithm "none" and is made without a key, so a test controls the payload
// alone.
std::string Token(const std::string& payload) {
  return testpeers::pki::SignJwt("{\"alg\":\"none\"}", payload, "none", nullptr);
}

class PlatformPeer : public ::testing::Test {
 protected:
  // The order matters: the token has to exist before the peer is told to accept it, and the peer
  // has to be up before its base URL can go into the transport. The log double is reset first, so
  // NoTokenLogged sees what this test logged.
  void SetUp() override {
    LoggingDouble::Reset();
    token_ = agent_.MintRole("tenant_viewer");
    peer::Options options = OverTls();
    options.acceptedTokens = {token_};
    platform_ = std::make_unique<peer::CloudPlatform>(options);
    transport_ = CreateTransportFor(platform_->BaseUrl(), token_, 30000);
  }
  // In these tests each scripted reply is followed by exactly one call to the same target.
  void Reply(const std::string& target, const std::string& body, int status = 200) {
    platform_->Script(target, {status, body, -1});
  }
  // Searches the message of each captured call for the fixture's token as a substring, so a token
  // buried in a longer header or URL is found too.
  void NoTokenLogged() const {
    for (const auto& call : LoggingDouble::Calls()) {
      EXPECT_EQ(call.message.find(token_), std::string::npos) << call.message;
    }
  }

  // Declared first on purpose of lifetime: members are built top to bottom and destroyed in
  // reverse, so the variable is set before the agent, peer and transport exist and is restored
  // after they are gone.
  tessel::testing::ScopedEnv roots_{"SSL_CERT_FILE", Certificates().CaFile().c_str()};
  testpeers::agent::FakeAgent agent_;
  std::string token_;
  std::unique_ptr<peer::CloudPlatform> platform_;
  Http::Transport::UniquePtr transport_;
};

const char kApps[] = "/api/2/applications";
// The query is part of the scripted target, and the tenant sits in the path, so callers have to
// ask for "t-1" to reach this reply.
const char kItems[] = "/api/2/tenants/t-1/offering_items?edition=standard";

TEST_F(PlatformPeer, DashboardAddressHasTheBackupApplicationsPath) {
  // Scheme, host and port of the address are kept, while /old/path gives way to the path from the
  // peer's unscripted reply.
  EXPECT_EQ(Common::ToStdString(KAP::GetFamilyDashboardUri(transport_, "https://reg.example.test:8443/old/path")),
            "https://reg.example.test:8443/api/backup/");
  // The newest request is copied here, before the offering item call below adds its own.
  const auto sent = platform_->Requests().back();
  EXPECT_EQ(sent.target, kApps);
  EXPECT_TRUE(sent.authorized);
  const std::set<std::string> names = KAP::GetOfferingItemList(transport_, "t-1");
  EXPECT_EQ(names, (std::set<std::string>{"backup", "storage"}));
  EXPECT_EQ(platform_->Requests().back().target, kItems);
  NoTokenLogged();
}

TEST_F(PlatformPeer, ApplicationReplies) {
  const struct {
    const char* body;
    unsigned int code;  // 0: the path
    // Null in the failing rows, which is fine because the loop reads it only when code is 0.
    const char* path;
  } cases[] = {
      {"{\"items\":[{\"type\":\"backup\",\"api_base_url\":\"/first/\"},"
       "{\"type\":\"backup\",\"api_base_url\":\"/second/\"}]}",
       0, "/first/"},
      {"{\"items\":[{\"type\":\"backup\"}]}", 0, ""},
      {"{\"items\":[]}", kItemsMissing, nullptr},
      {"{\"items\":\"text\"}", kItemsMissing, nullptr},
      {"{\"items\":7}", kItemsMissing, nullptr},
      {"null", kItemsMissing, nullptr},
      {"[1,2]", kBadReply, nullptr},
      {"", kBadReply, nullptr},
      {"not json", kBadReply, nullptr},
      {"{\"items\":[{\"type\":\"backup\",\"api_base_url\":[1]}]}", kBadReply, nullptr},
  };
  // With two backup entries the first wins, and an entry without api_base_url gives an empty path.
  // A null reply or an "items" that is no array counts as missing items, while a top-level array,
  // unparsable text or an api_base_url of the wrong type is a bad reply.
  for (const auto& c : cases) {
    Reply(kApps, c.body);
    if (c.code == 0) {
      EXPECT_EQ(Common::ToStdString(KAP::GetFamilyDashboardUri(transport_, "https://r.test/x")),
                std::string("https://r.test") + c.path)
          << c.body;
    } else {
      EXPECT_EQ(Caught([&] { (void)KAP::GetFamilyDashboardUri(transport_, "https://r.test/"); }).Code(), c.code)
          << c.body;
    }
  }
}

// Here a reply without "items" is an empty set, whereas the applications call reports the same
// reply as an error.
TEST_F(PlatformPeer, OfferingItemReplies) {
  Reply(kItems, "{\"other\":1}");
  EXPECT_TRUE(KAP::GetOfferingItemList(transport_, "t-1").empty());
  Reply(kItems, "null");
  EXPECT_TRUE(KAP::GetOfferingItemList(transport_, "t-1").empty());
  // Three entries give two names: the repeated "a" collapses in the set, and the entry without a
  // name counts as the empty string.
  Reply(kItems, "{\"items\":[{\"name\":\"a\"},{\"name\":\"a\"},{}]}");
  EXPECT_EQ(KAP::GetOfferingItemList(transport_, "t-1"), (std::set<std::string>{"", "a"}));
  Reply(kItems, "[]");
  EXPECT_EQ(Caught([&] { (void)KAP::GetOfferingItemList(transport_, "t-1"); }).Code(), kBadReply);
}

TEST_F(PlatformPeer, StatusesComeFromCheckError) {
  // A transport without the agent's token is refused by the platform.
  const Http::Transport::UniquePtr stranger = CreateTransportFor(platform_->BaseUrl(), "not-the-token", 30000);
  EXPECT_EQ(Caught([&] { (void)KAP::GetFamilyDashboardUri(stranger, "https://r.test/"); }).Code(),
            Http::kNotAuthorized);
  Reply(kApps, "AGENT_NOT_REGISTERED", 503);
  // The outer error says that the request failed, and the kind of HTTP failure, here a 503, is
  // found in its cause.
  const Common::Error e = Caught([&] { (void)KAP::GetFamilyDashboardUri(transport_, "https://r.test/"); });
  EXPECT_EQ(e.Code(), Http::kRequestFailed);
  EXPECT_EQ(e.Cause().Code(), Http::kServerError);
  NoTokenLogged();
}

// No fixture is needed, since the tenant is read from the token text without any connection.
TEST(TenantFromToken, ScopeShapes) {
  const struct {
    std::string token;
    unsigned int code;
    const char* tenant;
  } cases[] = {
      {Token("{\"scope\":[{\"role\":\"unit\",\"tuid\":\"x\"},"
             "{\"role\":\"tenant_viewer\",\"tuid\":\"t-1\"},"
             "{\"role\":\"tenant_viewer\",\"tuid\":\"t-2\"}]}"),
       0, "t-1"},
      {Token("{\"scope\":[{\"role\":\"tenant_viewer\"}]}"), 0, "null"},
      {Token("{\"scope\":[{\"role\":\"Tenant_Viewer\",\"tuid\":\"t\"}]}"), kRoleMissing, ""},
      {Token("{\"scope\":[]}"), kRoleMissing, ""},
      {Token("{\"scope\":{}}"), kTokenUnreadable, ""},
      {Token("{\"scope\":[7]}"), kTokenUnreadable, ""},
      {Token("{}"), kTokenUnreadable, ""},
      {"nodots", kTokenUnreadable, ""},
      {"a.b!.c", kTokenUnreadable, ""},
  };
  // The first tenant_viewer entry wins, so t-1 is expected and not t-2. The role is compared with
  // case, and a matching entry without "tuid" yields the text "null". An empty scope array lacks
  // the role, but a scope that is no array, or holds a non-object, makes the token unreadable.
  for (const auto& c : cases) {
    LoggingDouble::Reset();
    // The marker shows that a failing call leaves the output argument as it was.
    std::string tenant = "unchanged";
    const Common::Error e = ExtractTenantIdFromToken(c.token, tenant);
    EXPECT_EQ(e.Code(), c.code) << c.token;
    EXPECT_EQ(tenant, c.code == 0 ? c.tenant : "unchanged") << c.token;
    for (const auto& call : LoggingDouble::Calls()) {
      // This check relies on no row having an empty token, because searching for an empty string
      // succeeds at position 0.
      EXPECT_EQ(call.message.find(c.token), std::string::npos);
    }
  }
}

}  // namespace
// The transport the registration status check uses: the address the agent reports, and the
// agent's global token on every request.
TEST(PlatformTransport, GoesToTheAgentsRegistrationServerWithItsGlobalToken) {
  testpeers::agent::FakeAgent agent;
  // Has to be set before the sign-in below, so that the process's client finds this agent's data
  // folder.
  tessel::testing::ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  (void)Ostro::Tessel::GetGlobalAuthToken("");  // the process's client signs in
  // From here on the agent hands out one global token, which the platform knows.
  const std::string token = agent.MintRole("tenant_viewer");
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
  // The token handed out is the one the platform is told to accept, so an authorized request
  // proves that the transport carried it.
  agent.Script("POST", "/idp/token",
               {200, "{\"access_token\":\"" + token + "\",\"token_type\":\"bearer\",\"expires_in\":3600}", json});
  tessel::testing::ScopedEnv roots("SSL_CERT_FILE", Certificates().CaFile().c_str());
  peer::Options options = OverTls();
  options.acceptedTokens = {token};
  peer::CloudPlatform platform(options);
  // Scripted only now because the reply contains the platform's address, which is known once the
  // platform is running.
  agent.Script("GET", "/api/agent/v1/registration",
               {200,
                "{\"cloud\":true,\"server\":\"" + platform.BaseUrl() +
                    "\",\"clusterId\":\"c1\",\"tenantId\":\"t1\",\"tenantUUID\":\"u-1\"}",
                json});
  // Takes neither address nor token, so both have to come from the agent's scripted replies.
  const Http::Transport::UniquePtr transport = CreateTransport(30000);
  EXPECT_EQ(Common::ToStdString(KAP::GetFamilyDashboardUri(transport, platform.BaseUrl())),
            platform.BaseUrl() + "/api/backup/");
  // A fatal check, because calling back() on an empty list below would be undefined.
  ASSERT_FALSE(platform.Requests().empty());
  EXPECT_EQ(platform.Requests().back().target, kApps);
  EXPECT_TRUE(platform.Requests().back().authorized);
}

}  // namespace Ostro::Platform
