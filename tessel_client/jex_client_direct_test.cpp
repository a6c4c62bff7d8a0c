// The direct client's texts: address normalisation, the agent id, the token and registration
// replies with their masked quotes, the registration body's exact bytes.
#include "tessel_client/jex_client_direct.h"

#include <gtest/gtest.h>

#include <set>

#include "tessel_client/error_codes.h"
#include "tessel_client/json.h"

namespace tessel {
namespace {

template <class F>
std::pair<uint32_t, std::string> Failure(F f) {
  try {
    f();
  } catch (const JexErrorException& e) {
    return {e.Code(), e.Message()};
  }
  return {0, ""};
}

TEST(DirectClientTextTest, SanitizeUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"cloud.example.test", "https://cloud.example.test"},
      {"cloud.example.test//", "https://cloud.example.test/"},
      {"http://cloud.example.test/", "http://cloud.example.test"},
      {"https://cloud.example.test", "https://cloud.example.test"},
      // The scheme is read without regard to case: an upper-case one is still a scheme.
      {"HTTP://cloud.example.test", "HTTP://cloud.example.test"},
      {"Https://cloud.example.test/", "Https://cloud.example.test"},
      {"httpx://cloud", "https://httpx://cloud"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUrl(c.in), c.out) << c.in;
}

TEST(DirectClientTextTest, AgentIdsAreRandomVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewAgentId();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  // Ids made in the same instant on the same host differ (a clock-seeded generator would not).
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DirectClientTextTest, TokenReply) {
  auto before = std::chrono::steady_clock::now();
  OAuth2Token t = ParseAuthorizationResponse(R"({"token_type":"bearer","access_token":"tok","expires_in":3600,"x":1})");
  EXPECT_EQ(t.ToAuthorizationHeader(), "bearer tok");
  EXPECT_GE(t.expiry, before + std::chrono::seconds(3600));
  EXPECT_LE(t.expiry, std::chrono::steady_clock::now() + std::chrono::seconds(3600));
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"token_type":"bearer","access_token":"s3cr3t","expires_in":3600.5})",
       R"(can't find 'expires_in' field in json '{"token_type":"bearer","access_token":"***","expires_in":3600.5}')"},
      {R"({"token_type":"bearer","access_token":"s3cr3t","expires_in":"3600"})",
       R"(can't find 'expires_in' field in json '{"token_type":"bearer","access_token":"***","expires_in":"3600"}')"},
      {R"({"access_token":"s3cr3t"})", R"(can't find 'token_type' field in json '{"access_token":"***"}')"},
      {R"({"token_type":"bearer","access_token":7})",
       R"(can't find 'access_token' field in json '{"token_type":"bearer","access_token":7}')"},
      {"[1]", "can't parse json '[1]': "},
      // picojson's own text would quote the rest of the body after the error: cut at the position.
      {R"({"access_token":"s3cr3t", oops "s3cr3t"})",
       R"(can't parse json '{"access_token":"***", oops "s3cr3t"}': syntax error at line 1)"},
  };
  for (const auto& c : cases) {
    auto [code, message] = Failure([&] { (void)ParseAuthorizationResponse(c.body); });
    EXPECT_EQ(code, kBadResponse) << c.body;
    EXPECT_EQ(message, c.message);
  }
}

TEST(DirectClientTextTest, MaskedQuotesHideSecretsEvenInBrokenText) {
  EXPECT_EQ(MaskJsonSecrets(R"({"client_secret" : "a\"b","n":"x"})", {"client_secret"}),
            R"({"client_secret" : "***","n":"x"})");
  EXPECT_EQ(MaskJsonSecrets(R"({"access_token":"unterminated)", {"access_token"}), R"({"access_token":"***)");
  EXPECT_EQ(MaskJsonSecrets(R"({"access_token":1,"access_token":"t"})", {"access_token"}),
            R"({"access_token":1,"access_token":"***"})");
}

TEST(DirectClientTextTest, RegistrationBodyIsCompactAndByteSorted) {
  AgentRegistrationRequest r;
  r.agentId = "id-1";
  r.hostName = "host";
  EXPECT_EQ(SerializeRegistrationRequest(r),
            R"({"core_version":{"current":{"build":"1","release_id":"1.0.1"}},"hostname":"host","id":"id-1",)"
            R"("platform":{"arch":"X64","family":"MACOSX","name":"darwin"}})");
  r.clusterId = "c";
  r.deploymentTag = "d";
  r.oauthClientSecret = "s";
  r.tenantId = "t";
  r.units.push_back({"monitoring", "0.0.0", "1"});
  r.agentZmqPublicKey = "z\"q";
  EXPECT_EQ(SerializeRegistrationRequest(r),
            R"({"cluster_id":"c","core_version":{"current":{"build":"1","release_id":"1.0.1"}},)"
            R"("deployment_tag":"d","hostname":"host","id":"id-1","oauth_client_secret":"s",)"
            R"("platform":{"arch":"X64","family":"MACOSX","name":"darwin"},"tenant_id":"t",)"
            R"("units":[{"name":"monitoring","version":{"current":{"build":"1","release_id":"0.0.0"}}}],)"
            R"("zmq_agent_public_key":"z\"q"})");
}

TEST(DirectClientTextTest, RegistrationReply) {
  const std::string good =
      R"({"oauth":{"client_id":"cid","client_secret":"csec"},"tenant":{"id":"t1"},"registration_id":"r1",)"
      R"("idp":{"address":"idp.example.test/","name":"idp"},)"
      R"("zmq_gateway":{"addresses":["a",1,null,"b"],"public_key":"pk"},"extra":true})";
  AgentRegistrationResult r;
  r.tenantUUID = "old";
  ParseRegistrationResponse(good, r);
  EXPECT_EQ(r.oauthClientId, "cid");
  EXPECT_EQ(r.oauthClientSecret, "csec");
  EXPECT_EQ(r.tenantId, "t1");
  EXPECT_EQ(r.tenantUUID, "");
  EXPECT_EQ(r.registrationId, "r1");
  EXPECT_EQ(r.idpAddress, "https://idp.example.test");
  EXPECT_EQ(r.zmqGatewayAddresses, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.zmqGatewayPublicKey, "pk");

  AgentRegistrationResult none;
  none.zmqGatewayAddresses = {"stale"};
  ParseRegistrationResponse(
      R"({"oauth":{"client_id":"c","client_secret":"s"},"tenant":{"id":"t"},"registration_id":"r","idp":{"address":"","name":"n"},"zmq_gateway":3})",
      none);
  EXPECT_TRUE(none.zmqGatewayAddresses.empty());
  EXPECT_EQ(none.idpAddress, "");

  const std::string oauth = R"("oauth":{"client_id":"c","client_secret":"hide"})";
  const std::string masked = R"("oauth":{"client_id":"c","client_secret":"***"})";
  const std::string rest = R"("tenant":{"id":"t"},"registration_id":"r","idp":{"address":"a","name":"n"})";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"{}", "can't find 'oauth' object in json '{}'"},
      {R"({"oauth":{"client_secret":"hide"}})",
       R"(can't find 'client_id' field in 'oauth' json '{"oauth":{"client_secret":"***"}}')"},
      {R"({"oauth":{"client_id":"c"}})",
       R"(can't find 'client_secret' field in 'oauth' json '{"oauth":{"client_id":"c"}}')"},
      {"{" + oauth + "}", "can't find 'tenant' object in json '{" + masked + "}'"},
      {"{" + oauth + R"(,"tenant":{}})", "can't find 'id' field in 'tenant' json '{" + masked + R"(,"tenant":{}}')"},
      {"{" + oauth + R"(,"tenant":{"id":"t"}})",
       "can't find 'registration_id' field in json '{" + masked + R"(,"tenant":{"id":"t"}}')"},
      {"{" + oauth + R"(,"tenant":{"id":"t"},"registration_id":"r","idp":{"name":"n"}})",
       "can't find 'address' field in 'idp' json '{" + masked +
           R"(,"tenant":{"id":"t"},"registration_id":"r","idp":{"name":"n"}}')"},
      {"{" + oauth + "," + rest + R"(,"zmq_gateway":{"public_key":"k"}})",
       "can't find 'addresses' array in 'zmq_gateway' json '{" + masked + "," + rest +
           R"(,"zmq_gateway":{"public_key":"k"}}')"},
      {"{" + oauth + "," + rest + R"(,"zmq_gateway":{"addresses":[]}})",
       "can't find 'public_key' field in 'zmq_gateway' json '{" + masked + "," + rest +
           R"(,"zmq_gateway":{"addresses":[]}}')"},
      {R"({"oauth":{"client_secret":"hide"} "x")",
       R"(can't parse json '{"oauth":{"client_secret":"***"} "x"': syntax error at line 1)"},
  };
  for (const auto& c : cases) {
    AgentRegistrationResult untouched;
    untouched.oauthClientId = "kept";
    auto [code, message] = Failure([&] { ParseRegistrationResponse(c.body, untouched); });
    EXPECT_EQ(code, kBadResponse) << c.body;
    EXPECT_EQ(message, c.message);
    // The gateway is read after the rest is taken; only earlier failures leave the result alone.
    if (c.message.find("'zmq_gateway'") == std::string::npos) {
      EXPECT_EQ(untouched.oauthClientId, "kept");
    }
  }
}

TEST(DirectClientTextTest, RequestLogShowsAuthorizationOnlyByLength) {
  const std::string auth = "Authorization: bearer 0123456789abcdefgh";
  ASSERT_EQ(auth.size(), 40u);
  EXPECT_EQ(Curl::SummarizeHeaders({"Content-Type: application/json", auth, "Origin: x", "Content-Length: 3",
                                    "content-type: lower", "HTTP/1.1 200 OK"}),
            "Content-Type: application/json; Authorization: 40; Content-Length: 3; ");
}

}  // namespace
}  // namespace tessel
