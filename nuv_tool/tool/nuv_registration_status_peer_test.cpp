// The registration status against the fake agent and the cloud platform's peer. The agent
// client is one per process, so one agent serves the whole suite and each test scripts it.
#include <gtest/gtest.h>

#include "nuv_tool/tool/nuv_commands.h"
#include "nuv_tool/tool/testing/tool_fixture.h"
#include "testpeers/agent/fake_agent.h"
#include "testpeers/cloud_platform/cloud_platform.h"
#include "testpeers/pki/pki.h"

namespace NuvTesting {
namespace {

const std::map<std::string, std::string> kJson{{"Content-Type", "application/json"}};

// A token with no signature and no key, so a test controls the payload exactly. The platform can
// take such a token only by its text, through acceptedTokens, not by a trusted key.
std::string UnsignedToken(const std::string& payload) {
  return testpeers::pki::SignJwt("{\"alg\":\"none\"}", payload, "none", nullptr);
}

// The agent, its key and TESSEL_HOME last for the whole suite, while the platform peer is new for
// each test. A test that needs other platform settings calls Restart first and Registration after
// it, because the agent has to report the address of the peer that is running then.
class RegistrationStatusPeer : public ToolFixture {
 protected:
  // The order matters: the agent's options need the key's PEM text, and TESSEL_HOME needs the data
  // directory of an agent that exists.
  static void SetUpTestSuite() {
    signingKey_ = new testpeers::pki::Key(testpeers::pki::Key::Rsa());
    testpeers::agent::Options options;
    options.tenant = "tn-agent";
    options.signingKeyPem = signingKey_->PrivatePkcs8Pem();
    agent_ = new testpeers::agent::FakeAgent(options);
    agentHome_ = new tessel::testing::ScopedEnv("TESSEL_HOME", agent_->DataDir().c_str());
  }
  // The reverse of the order of creation, so TESSEL_HOME is dealt with before the agent whose
  // directory it names is gone.
  static void TearDownTestSuite() {
    delete agentHome_;
    delete agent_;
    delete signingKey_;
  }

  void SetUp() override {
    ToolFixture::SetUp();
    // The agent is shared, so replies scripted by the test before would otherwise still answer in
    // this one.
    agent_->ClearScripts();
    platform_ = std::make_unique<testpeers::cloud_platform::CloudPlatform>(PlatformOptions());
    for (const std::string& secret : agent_->Secrets()) secrets_.push_back(secret);
  }

  void TearDown() override {
    // Collected a second time because the agent may have issued tokens during the test. It comes
    // before the base TearDown so that the base fixture's list is complete by then.
    for (const std::string& secret : agent_->Secrets()) secrets_.push_back(secret);
    ToolFixture::TearDown();
  }

  // Only the server address varies. The tenant given here is not the one the tests expect: they
  // look for the tenant carried by the token, such as "tn-9", and not for "t1".
  void Registration(const std::string& server) {
    agent_->Script("GET", "/api/agent/v1/registration",
                   {200,
                    "{\"cloud\":true,\"server\":\"" + server +
                        "\",\"clusterId\":\"c1\",\"tenantId\":\"t1\",\"tenantUUID\":\"u-1\"}",
                    kJson});
  }

  // The agent's global token from now on; the platform accepts it.
  void GlobalToken(const std::string& token) {
    // Scripts the agent's side alone. Whether the platform takes the token depends on what Restart
    // was given.
    agent_->Script("POST", "/idp/token",
                   {200, "{\"access_token\":\"" + token + "\",\"token_type\":\"bearer\",\"expires_in\":3600}", kJson});
    secrets_.push_back(token);
  }

  // Over TLS with a certificate of the test CA, which the fixture's SSL_CERT_FILE names.
  static testpeers::cloud_platform::Options PlatformOptions() {
    testpeers::cloud_platform::Options options;
    // Not in sorted order, so the sorted lists expected below cannot come from passing the peer's
    // order through.
    options.offeringItems = {"storage", "backup", "Zeta", "archive"};
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    return options;
  }

  // With an empty token the accepted tokens keep their default, and the trusted key is what the
  // test varies. The new peer is built before the old one is destroyed, so both exist for a
  // moment; read BaseUrl again afterwards.
  void Restart(const std::string& token, const std::string& trustedKeyPem = "") {
    testpeers::cloud_platform::Options options = PlatformOptions();
    if (!token.empty()) options.acceptedTokens = {token};
    options.trustedKeyPem = trustedKeyPem;
    platform_ = std::make_unique<testpeers::cloud_platform::CloudPlatform>(options);
  }

  static testpeers::pki::Key* signingKey_;
  static testpeers::agent::FakeAgent* agent_;
  static tessel::testing::ScopedEnv* agentHome_;
  std::unique_ptr<testpeers::cloud_platform::CloudPlatform> platform_;
};

// The static members need these definitions outside the class. They are null until SetUpTestSuite
// runs.
testpeers::pki::Key* RegistrationStatusPeer::signingKey_ = nullptr;
testpeers::agent::FakeAgent* RegistrationStatusPeer::agent_ = nullptr;
tessel::testing::ScopedEnv* RegistrationStatusPeer::agentHome_ = nullptr;

TEST_F(RegistrationStatusPeer, UnregisteredMachineShowsTheHintsAndNeverAsksForTheToken) {
  Registration("");
  RegStatusCommand regstatus(*ops_);
  // The command takes no notice of the extra argument and runs as it would without one.
  regstatus.Execute({"ignored"});
  const std::string out = console_.Out();
  EXPECT_NE(console_.Err().find("Device is NOT registered with Tessel"), std::string::npos) << console_.Err();
  EXPECT_NE(out.find("  Error"), std::string::npos) << out;
  EXPECT_NE(out.find("Device is not registered with Tessel"), std::string::npos) << out;
  EXPECT_NE(out.find("This device is not connected to an enterprise/on-premise deployment."), std::string::npos);
  EXPECT_NE(out.find("For cloud-only testing, use the 'login' command instead."), std::string::npos);
  EXPECT_EQ(out.find("Registration status: OK"), std::string::npos);
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("Registration check: Device not registered"), std::string::npos);
  // CheckRegistrationStatus logs this line just before it asks for the token, so its absence shows
  // that the check returned earlier. The logs are read after EndRun, here and in the other tests.
  EXPECT_EQ(Log("nuv_detail_").find("Retrieving GlobalAuthToken..."), std::string::npos);
}

TEST_F(RegistrationStatusPeer, RegisteredMachineShowsServerTenantDashboardAndSortedOfferings) {
  // Two scope entries: the "unit" one comes first and has to be passed over, so the expected
  // tenant is "tn-9" and not "wrong".
  const std::string token = UnsignedToken(
      "{\"scope\":[{\"role\":\"unit\",\"tuid\":\"wrong\"},{\"role\":\"tenant_viewer\",\"tuid\":\"tn-9\"}]}");
  // The platform is restarted with this token accepted before its address goes into the agent's
  // registration reply.
  Restart(token);
  Registration(platform_->BaseUrl());
  GlobalToken(token);
  const RegistrationStatus status = ops_->CheckRegistrationStatus();
  EXPECT_TRUE(status.registered);
  EXPECT_TRUE(status.errorText.empty()) << N(status.errorText);
  EXPECT_EQ(N(status.registrationServer), platform_->BaseUrl());
  EXPECT_EQ(N(status.tenantId), "tn-9");
  EXPECT_EQ(N(status.familyDashboard), platform_->BaseUrl() + "/api/backup/");
  std::vector<std::string> offerings;
  for (const auto& o : status.offerings) offerings.push_back(N(o));
  EXPECT_EQ(offerings, (std::vector<std::string>{"Zeta", "archive", "backup", "storage"}));

  NuvOperations::DisplayRegistrationStatus(status);
  const std::string out = console_.Out();
  const size_t heading = out.find("Available Offerings (OSTRO_BUSINESS):");
  ASSERT_NE(heading, std::string::npos) << out;
  // find gives npos, the largest value, for a missing text, so a missing left-hand item fails the
  // comparison. A missing right-hand item would pass here, but the list comparison above catches
  // it.
  EXPECT_LT(out.find("  - Zeta"), out.find("  - archive"));
  EXPECT_LT(out.find("  - backup"), out.find("  - storage"));
  for (const char* line :
       {"Device is registered with Tessel", "Registration Server", "Tenant ID", "tn-9", "Family Dashboard",
        "Registration status: OK", "You can now use 'checkzmq' to test ZMQ Gateway connectivity."}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EndRun();
  // Ties the logged figure to the real token size.
  EXPECT_NE(Log("nuv_detail_").find("GlobalAuthToken retrieved (length: " + std::to_string(token.size()) + ")"),
            std::string::npos);
}

// The agent's own global token, unscripted: it carries the agent's tenant, and a platform that
// trusts the agent's signing key answers it; one that trusts another key refuses it.
TEST_F(RegistrationStatusPeer, AgentsOwnGlobalTokenReachesAPlatformTrustingItsKey) {
  struct Case {
    const char* name;
    std::string trustedKeyPem;
    bool answered;
  };
  const Case cases[] = {{"the agent's key", signingKey_->PublicPem(), true},
                        {"another key", testpeers::pki::Key::Rsa().PublicPem(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No accepted token is named and none is scripted at the agent, so the trusted key alone
    // decides whether the platform answers.
    Restart("", c.trustedKeyPem);
    Registration(platform_->BaseUrl());
    const RegistrationStatus status = ops_->CheckRegistrationStatus();
    EXPECT_TRUE(status.registered);
    // Holds in the refused case too: a refusal by the platform goes to the log, not into the
    // status.
    EXPECT_TRUE(status.errorText.empty()) << N(status.errorText);
    EXPECT_EQ(N(status.tenantId), "tn-agent");
    EXPECT_EQ(N(status.familyDashboard), c.answered ? platform_->BaseUrl() + "/api/backup/" : "");
    std::vector<std::string> offerings;
    for (const auto& o : status.offerings) offerings.push_back(N(o));
    EXPECT_EQ(offerings, c.answered ? (std::vector<std::string>{"Zeta", "archive", "backup", "storage"})
                                    : std::vector<std::string>{});
    const std::vector<testpeers::cloud_platform::Recorded> requests = platform_->Requests();
    // Both look-ups are made even when the first is refused. The peer is new in each round, so the
    // count starts from nothing, and the assertion protects the index used next.
    ASSERT_EQ(requests.size(), 2u);
    // The dashboard is asked for first, so the offering items are the second request; the tenant
    // in the path is the one read from the token.
    EXPECT_EQ(requests[1].target, "/api/2/tenants/tn-agent/offering_items?edition=standard");
    for (const auto& r : requests) EXPECT_EQ(r.authorized, c.answered) << r.target;
  }
}

// No tenant in the token: registered all the same, with the server alone shown.
TEST_F(RegistrationStatusPeer, TokenWithoutTenantStillReportsRegistered) {
  // Only a "unit" entry, so the tenant extraction fails and the check returns before it makes a
  // transport. The server address below is therefore shown but not contacted by the look-ups.
  const std::string token = UnsignedToken("{\"scope\":[{\"role\":\"unit\",\"tuid\":\"x\"}]}");
  Registration("https://reg.example.test:8443/");
  GlobalToken(token);
  ops_->CommandRegistrationStatus();
  const std::string out = console_.Out();
  EXPECT_NE(out.find("Device is registered with Tessel"), std::string::npos) << out;
  EXPECT_NE(out.find("https://reg.example.test:8443/"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tenant ID"), std::string::npos) << out;
  EXPECT_EQ(out.find("Available Offerings"), std::string::npos) << out;
  // The verdict follows the agent's answer, so the closing line appears in spite of the failed
  // token parsing.
  EXPECT_NE(out.find("Registration status: OK"), std::string::npos) << out;
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("Token parsing failed: "), std::string::npos);
}

// The platform refusing both look-ups changes nothing in the verdict; its errors go to the
// detail log only.
TEST_F(RegistrationStatusPeer, PlatformFailuresAreLoggedOnly) {
  const std::string token = UnsignedToken("{\"scope\":[{\"role\":\"tenant_viewer\",\"tuid\":\"tn-1\"}]}");
  // The platform accepts a different token from the one the agent hands out, so both look-ups are
  // refused while the agent's part succeeds.
  Restart("another-token");
  Registration(platform_->BaseUrl());
  GlobalToken(token);
  const RegistrationStatus status = ops_->CheckRegistrationStatus();
  EXPECT_TRUE(status.registered);
  EXPECT_TRUE(status.familyDashboard.empty());
  EXPECT_TRUE(status.offerings.empty());
  // The tenant comes out of the token before the platform is asked, so the refusals do not affect
  // it.
  EXPECT_EQ(N(status.tenantId), "tn-1");
  EndRun();
  const std::string detail = Log("nuv_detail_");
  EXPECT_NE(detail.find("Failed to get dashboard URI: "), std::string::npos);
  EXPECT_NE(detail.find("Failed to get offering items: "), std::string::npos);
}

// An agent that cannot answer: not registered, with the agent's error under "  Error".
TEST_F(RegistrationStatusPeer, FailingAgentIsShownAsNotRegistered) {
  // The error reply makes the check end in a catch block with registered still false, which leads
  // to the same display as a machine that is not registered.
  agent_->Script("GET", "/api/agent/v1/registration",
                 testpeers::agent::AgentError(503, "Agent", "Unavailable", "agent is starting"));
  ops_->CommandRegistrationStatus();
  const std::string out = console_.Out();
  EXPECT_NE(console_.Err().find("Device is NOT registered with Tessel"), std::string::npos);
  EXPECT_NE(out.find("  Error"), std::string::npos) << out;
  EndRun();
  // This line tells the failed check from a plain "no", which is logged as "Device not registered"
  // instead.
  EXPECT_NE(Log("nuv_event_").find("Registration status check failed: "), std::string::npos);
}

}  // namespace
}  // namespace NuvTesting
