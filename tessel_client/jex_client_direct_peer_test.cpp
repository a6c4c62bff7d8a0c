// The direct cloud mode through the flat functions, against the cloud peer: the exchanges a
// registration and an unregistration make, the files they leave, the failures they report,
// and the round trip and reachability check of a registered client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex.h"
#include "tessel_client/jex_client_direct.h"
#include "tessel_client/testing/agent_fixture.h"
#include "tessel_client/testing/temp_home.h"
#include "testpeers/direct_cloud/direct_cloud.h"

namespace tessel {
namespace {

using testpeers::direct_cloud::DirectCloud;
using testpeers::direct_cloud::Recorded;
using testpeers::direct_cloud::Rule;

const char kLogin[] = "ann@example.test";
const char kPassword[] = "p@ss word&1";

struct Outcome {
  uint32_t code = 0;
  std::string message;
};

Outcome Take(jex_error_t* e) {
  Outcome o;
  if (e) {
    o.code = e->code;
    o.message = e->message ? e->message : "";
    jex_error_free(e);
  }
  return o;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

class DirectCloudTest : public ::testing::Test {
 protected:
  DirectCloudTest() : serverless_("TES_SERVERLESS", "1"), log_(3) {}
  ~DirectCloudTest() override {
    if (h_) (void)jex_client_destroy(h_);
  }

  jex_client_t* Connect() {
    jex_client_t* h = nullptr;
    Outcome o = Take(jex_connect_sso(&h));
    EXPECT_EQ(o.code, 0u) << o.message;
    return h;
  }

  std::string Text(jex_error_t* (*get)(jex_client_t*, char*, uint64_t, uint64_t*)) {
    char buf[512];
    uint64_t needed = 0;
    Outcome o = Take(get(h_, buf, sizeof buf, &needed));
    EXPECT_EQ(o.code, 0u) << o.message;
    return o.code == 0 ? std::string(buf) : "";
  }

  bool Registered() {
    uint8_t flag = 2;
    EXPECT_EQ(Take(jex_client_get_is_registered(h_, &flag)).code, 0u);
    return flag == 1;
  }

  jex_register_info Info(const std::string& server) {
    server_ = server;
    jex_register_info info{};
    info.server_address = server_.c_str();
    info.kind = 0;
    info.zmq_public_key = "agent-zmq-key";
    info.cluster_id = "cluster-7";
    info.deployment_tag = "blue";
    info.origin = "https://console.example.test";
    return info;
  }

  YAML::Node File(const std::string& relative) { return YAML::LoadFile(home_.Path(relative)); }

  void ExpectNoSecretLogged(const DirectCloud& cloud) {
    for (const auto& line : log_.Lines())
      for (const auto& secret : cloud.Secrets()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  // Storing fails from here on: the folder of the two files becomes a regular file.
  void BreakStoreFolder() {
    std::filesystem::remove_all(home_.Path("var/tessel"));
    home_.Write("var/tessel", "not a folder");
  }

  testing::TempHome home_;
  testing::ScopedEnv serverless_;
  testing::LogRecorder log_;
  std::string server_;
  jex_client_t* h_ = nullptr;
};

TEST_F(DirectCloudTest, RegistrationByLoginMakesTheFiveExchangesAndUnregistrationEmptiesTheFiles) {
  DirectCloud cloud;
  h_ = Connect();
  const std::string id = Text(jex_client_get_server_id);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(File("var/tessel/reg.yml")["id"].as<std::string>(), id);
  EXPECT_FALSE(Registered());

  jex_register_info info = Info(cloud.Location());
  Outcome o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
  ASSERT_EQ(o.code, 0u) << o.message;

  std::vector<Recorded> r = cloud.Requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].target, "/api/1/accounts?login=ann%40example.test");
  EXPECT_EQ(r[0].body, "");
  EXPECT_FALSE(r[0].HasHeader("Authorization"));

  EXPECT_EQ(r[1].method + " " + r[1].target, "POST /api/2/idp/token");
  EXPECT_EQ(r[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r[1].Header("Origin"), "https://console.example.test");
  EXPECT_EQ(r[1].body, "grant_type=password&username=ann%40example.test&password=p%40ss%20word%261");

  EXPECT_EQ(r[2].method + " " + r[2].target, "POST /api/agent_manager/v2/agent_registrations");
  EXPECT_EQ(r[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(r[2].Header("Authorization"), "bearer " + cloud.UserToken());
  EXPECT_EQ(r[2].body,
            "{\"cluster_id\":\"cluster-7\",\"core_version\":{\"current\":{\"build\":\"1\",\"release_id\":"
            "\"1.0.1\"}},\"deployment_tag\":\"blue\",\"hostname\":\"" +
                HostName() + "\",\"id\":\"" + id +
                "\",\"platform\":{\"arch\":\"X64\",\"family\":\"MACOSX\",\"name\":\"darwin\"},"
                "\"zmq_agent_public_key\":\"agent-zmq-key\"}");

  EXPECT_EQ(r[3].method + " " + r[3].target, "POST /idp/token");
  EXPECT_EQ(r[3].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r[3].body,
            "grant_type=client_credentials&client_id=" + cloud.ClientId() + "&client_secret=" + cloud.ClientSecret());

  EXPECT_EQ(r[4].method + " " + r[4].target, "PUT /api/agent_manager/v2/agent_registrations/" + cloud.RegistrationId());
  EXPECT_EQ(r[4].Header("Content-Type"), "application/json");
  EXPECT_EQ(r[4].Header("Authorization"), "bearer " + cloud.LastAgentToken());
  EXPECT_EQ(r[4].body, "");
  EXPECT_EQ(cloud.RegisteredAgent(), id);

  YAML::Node reg = File("var/tessel/reg.yml");
  EXPECT_EQ(reg["version"].as<int>(), 2);
  EXPECT_TRUE(reg["registration"]["iscloud"].as<bool>());
  EXPECT_EQ(reg["registration"]["server"].as<std::string>(), cloud.Location());
  EXPECT_EQ(reg["registration"]["clusterid"].as<std::string>(), "cluster-7");
  EXPECT_EQ(reg["registration"]["tenantid"].as<std::string>(), "tenant-42");
  YAML::Node gw = reg["registration"]["metadata"]["zmq_gateway"];
  ASSERT_TRUE(gw["addresses"].IsSequence());
  ASSERT_EQ(gw["addresses"].size(), 2u);  // the peer's number among them is skipped
  EXPECT_EQ(gw["addresses"][0].as<std::string>(), "tcp://gw1.example.test:5555");
  EXPECT_EQ(gw["addresses"][1].as<std::string>(), "tcp://gw2.example.test:5555");
  EXPECT_EQ(gw["public_key"].as<std::string>(), "gateway-public-key");
  EXPECT_EQ(reg["registration"]["client_metadata"]["zmq_agent_public_key"].as<std::string>(), "agent-zmq-key");
  EXPECT_EQ(reg["registration"]["deploymenttag"].as<std::string>(), "blue");
  EXPECT_EQ(reg["id"].as<std::string>(), id);
  EXPECT_FALSE(reg["oauth"].IsDefined());
  YAML::Node oauth = File("var/tessel/oauth.yml");
  EXPECT_EQ(oauth["idp"]["addr"].as<std::string>(), cloud.Location());
  EXPECT_EQ(oauth["idp"]["name"].as<std::string>(), "cloud-idp");
  EXPECT_EQ(oauth["client"]["id"].as<std::string>(), cloud.ClientId());
  EXPECT_EQ(oauth["client"]["secret"].as<std::string>(), cloud.ClientSecret());
  for (const char* f : {"var/tessel/oauth.yml", "var/tessel/reg.yml"}) {
    struct stat st {};
    ASSERT_EQ(stat(home_.Path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_TRUE(Registered());
  EXPECT_EQ(Text(jex_client_registration_get_server_address), cloud.Location());
  // The request log names the Authorization line by its length only.
  EXPECT_TRUE(log_.Has("> POST " + cloud.Location() +
                       "/api/agent_manager/v2/agent_registrations "
                       "[Content-Type: application/json; Authorization: " +
                       std::to_string(std::string("Authorization: bearer " + cloud.UserToken()).size()) +
                       "; ] > 200 [ Content-Type: application/json; Content-Length: "));

  cloud.ClearRequests();
  o = Take(jex_client_unregister_user_credentials(h_, kLogin, kPassword, nullptr, 1));
  ASSERT_EQ(o.code, 0u) << o.message;
  r = cloud.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method + " " + r[0].target, "POST /api/2/idp/token");
  EXPECT_FALSE(r[0].HasHeader("Origin"));
  EXPECT_EQ(r[1].method + " " + r[1].target, "DELETE /api/agent_manager/v2/agents/" + id);
  EXPECT_EQ(r[1].Header("Authorization"), "bearer " + cloud.UserToken());
  EXPECT_EQ(r[1].body, "");
  EXPECT_EQ(cloud.RegisteredAgent(), "");
  reg = File("var/tessel/reg.yml");
  EXPECT_EQ(reg["registration"]["server"].as<std::string>(), "");
  EXPECT_FALSE(reg["registration"]["iscloud"].as<bool>());
  EXPECT_EQ(reg["registration"]["metadata"]["zmq_gateway"]["addresses"].size(), 0u);
  EXPECT_EQ(reg["id"].as<std::string>(), "");
  oauth = File("var/tessel/oauth.yml");
  EXPECT_EQ(oauth["client"]["secret"].as<std::string>(), "");
  EXPECT_EQ(oauth["idp"]["addr"].as<std::string>(), "");
  EXPECT_FALSE(Registered());
  EXPECT_EQ(Take(jex_client_unregister_token(h_, "t", 0)).message, "Server URL is empty");
  ExpectNoSecretLogged(cloud);

  // The next client makes a new agent id.
  jex_client_t* next = Connect();
  std::swap(next, h_);
  (void)jex_client_destroy(next);
  const std::string id2 = Text(jex_client_get_server_id);
  EXPECT_EQ(id2.size(), 36u);
  EXPECT_NE(id2, id);
}

TEST_F(DirectCloudTest, RegistrationByTokenSendsNoLookupAndNoPasswordToken) {
  DirectCloud cloud;
  cloud.SetGateway(false);
  h_ = Connect();
  jex_register_info info = Info(cloud.Location() + "/");
  const std::string token = cloud.UserToken();
  Outcome o = Take(jex_client_register_token(h_, token.c_str(), &info));
  ASSERT_EQ(o.code, 0u) << o.message;
  std::vector<Recorded> r = cloud.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method + " " + r[0].target, "POST /api/agent_manager/v2/agent_registrations");
  EXPECT_EQ(r[0].Header("Authorization"), "bearer " + token);
  EXPECT_EQ(r[1].method + " " + r[1].target, "POST /idp/token");
  EXPECT_EQ(r[2].method, "PUT");
  EXPECT_EQ(Text(jex_client_registration_get_server_address), cloud.Location());
  YAML::Node gw = File("var/tessel/reg.yml")["registration"]["metadata"]["zmq_gateway"];
  EXPECT_EQ(gw["public_key"].as<std::string>(), "");

  // Every token asked for is a new client-credentials exchange, never the cache.
  cloud.ClearRequests();
  char buf[256];
  uint64_t needed = 0;
  ASSERT_EQ(Take(jex_client_get_global_auth_token(h_, "scope a", buf, sizeof buf, &needed)).code, 0u);
  EXPECT_EQ(std::string(buf), cloud.LastAgentToken());
  ASSERT_EQ(Take(jex_client_get_global_auth_token(h_, nullptr, buf, sizeof buf, &needed)).code, 0u);
  r = cloud.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].body, "grant_type=client_credentials&client_id=" + cloud.ClientId() +
                           "&client_secret=" + cloud.ClientSecret() + "&scope=scope%20a");
  EXPECT_EQ(r[1].body.find("scope"), std::string::npos);
  EXPECT_EQ(Take(jex_client_get_global_auth_token(h_, "", buf, 4, &needed)).code, kBufferTooSmall);

  cloud.ClearRequests();
  ASSERT_EQ(Take(jex_client_unregister_token(h_, token.c_str(), 0)).code, 0u);
  r = cloud.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "DELETE");
  EXPECT_EQ(r[0].Header("Authorization"), "bearer " + token);
  // Without an identity service there is nothing to ask.
  EXPECT_EQ(Take(jex_client_get_global_auth_token(h_, "", buf, sizeof buf, &needed)).code, kNotRegistered);
  ExpectNoSecretLogged(cloud);
}

TEST_F(DirectCloudTest, OnPremisesRegistrationUsesThePlainTokenPathAndTheDefaultPort) {
  DirectCloud cloud;
  h_ = Connect();
  jex_register_info info = Info(cloud.Location());
  info.kind = 1;
  ASSERT_EQ(Take(jex_client_register_user_credentials(h_, kLogin, kPassword, "123456", &info)).code, 0u);
  std::vector<Recorded> r = cloud.Requests();
  ASSERT_EQ(r.size(), 4u);  // no account lookup
  EXPECT_EQ(r[0].method + " " + r[0].target, "POST /idp/token");
  EXPECT_EQ(r[0].body, "grant_type=password&username=ann%40example.test&password=p%40ss%20word%261&totp_code=123456");
  EXPECT_FALSE(File("var/tessel/reg.yml")["registration"]["iscloud"].as<bool>());
  // An address without a port gets the on-premises default one.
  info = Info("http://127.0.0.1");
  info.kind = 1;
  Outcome o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
  EXPECT_NE(o.code, 0u);
  EXPECT_NE(o.message.find("POST http://127.0.0.1:9877/idp/token"), std::string::npos) << o.message;
  EXPECT_EQ(Text(jex_client_registration_get_server_address), cloud.Location());
}

TEST_F(DirectCloudTest, FailuresOfTheExchangesAreReportedAndStoreNothing) {
  DirectCloud cloud;
  h_ = Connect();
  const std::string before = home_.Read("var/tessel/reg.yml");
  struct Case {
    const char* method;
    std::string path;
    Rule rule;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"POST",
       "/api/2/idp/token",
       {401, "{\"error\":\"invalid_grant\"}"},
       kInternalError,
       "internal error has occured: "},
      {"POST",
       "/api/agent_manager/v2/agent_registrations",
       {200, "{\"oauth\":{\"client_id\":\"c\",\"client_secret\":\"hidden-secret\"},\"registration_id\":\"r\"}"},
       kInternalError,
       "internal error has occured: \n\tError Code: 4\n\tDescription: can't find 'tenant' object in json "
       "'{\"oauth\":{\"client_id\":\"c\",\"client_secret\":\"***\"},\"registration_id\":\"r\"}'"},
      // The confirmation's path carries the id the registration reply made up.
      {"PUT",
       "/api/agent_manager/v2/agent_registrations/*",
       {500, "{}"},
       kInternalError,
       "internal error has occured: "},
  };
  for (auto& c : cases) {
    cloud.Script(c.method, c.path, c.rule);
    jex_register_info info = Info(cloud.Location());
    Outcome o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
    EXPECT_EQ(o.code, c.code) << c.method << c.path;
    EXPECT_EQ(o.message.rfind(c.text, 0), 0u) << o.message;
    EXPECT_EQ(home_.Read("var/tessel/reg.yml"), before);
    EXPECT_FALSE(Registered());
    cloud.Script(c.method, c.path, Rule{0, "", {}, 0});
  }
  // Neither credentials nor a token.
  jex_register_info info = Info(cloud.Location());
  EXPECT_EQ(Take(jex_client_register_user_credentials(h_, kLogin, nullptr, nullptr, &info)).code, kNullPointer);
  ExpectNoSecretLogged(cloud);
  EXPECT_FALSE(log_.Has("hidden-secret"));
}

TEST_F(DirectCloudTest, UntrustedCertificateFailsRegistrationAsAConnectionError) {
  DirectCloud cloud({.tls = true});
  h_ = Connect();
  jex_register_info info = Info("127.0.0.1:" + std::to_string(cloud.Port()));
  Outcome o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
  EXPECT_EQ(o.code, kConnectionError);
  const std::string prefix = "can't register a new agent: GET https://127.0.0.1:" + std::to_string(cloud.Port()) +
                             "/api/1/accounts?login=ann%40example.test: ";
  EXPECT_EQ(o.message.rfind(prefix, 0), 0u) << o.message;
  EXPECT_NE(o.message.find("certificate"), std::string::npos) << o.message;
  EXPECT_FALSE(Registered());
}

TEST_F(DirectCloudTest, LookupThatWouldDropEncryptionIsRefused) {
  // The agent's own setting lets the client accept the untrusted test certificate.
  home_.Write("etc/tessel.yaml", "tls:\n  insecure-skip-verify: true\n");
  DirectCloud secure({.tls = true});
  DirectCloud plain;
  secure.SetAccountServer(plain.Location());
  h_ = Connect();
  jex_register_info info = Info(secure.Location());
  Outcome o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
  EXPECT_EQ(o.code, kInternalError);
  EXPECT_NE(o.message.find("refusing the unencrypted account server"), std::string::npos) << o.message;
  EXPECT_EQ(secure.Requests().size(), 1u);
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_FALSE(Registered());
  // An https identity service address in the registration reply may not turn plain either.
  secure.SetAccountServer(secure.Location());
  secure.SetIdpAddress(plain.Location());
  o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
  EXPECT_EQ(o.code, kInternalError);
  EXPECT_NE(o.message.find("refusing the unencrypted identity service"), std::string::npos) << o.message;
  EXPECT_TRUE(plain.Requests().empty());
  // With the agent's TLS checks on, the same peer is refused.
}

TEST_F(DirectCloudTest, FilesThatCannotBeStoredAreReportedAsCodeSeven) {
  DirectCloud cloud;
  h_ = Connect();
  BreakStoreFolder();
  jex_register_info info = Info(cloud.Location());
  Outcome o = Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info));
  EXPECT_EQ(o.code, kInternalError);
  EXPECT_EQ(o.message.rfind("can't save a registration data: ", 0), 0u) << o.message;

  // Unregistration whose files cannot be emptied.
  std::filesystem::remove(home_.Path("var/tessel"));
  jex_client_t* fresh = Connect();
  std::swap(fresh, h_);
  (void)jex_client_destroy(fresh);
  ASSERT_EQ(Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info)).code, 0u);
  BreakStoreFolder();
  o = Take(jex_client_unregister_user_credentials(h_, kLogin, kPassword, nullptr, 0));
  EXPECT_EQ(o.code, kInternalError);
  EXPECT_EQ(o.message.rfind("can't save a registration data: ", 0), 0u) << o.message;
  EXPECT_EQ(cloud.Requests().back().method, "DELETE");

  // A client cannot even be made where its new agent id cannot be kept.
  jex_client_t* none = nullptr;
  EXPECT_EQ(Take(jex_connect_sso(&none)).code, kInternalError);
  EXPECT_EQ(none, nullptr);
}

TEST_F(DirectCloudTest, RoundTripsCarryTheAgentTokenAndRetryOnceAfter401) {
  DirectCloud cloud;
  h_ = Connect();
  jex_register_info info = Info(cloud.Location());
  ASSERT_EQ(Take(jex_client_register_user_credentials(h_, kLogin, kPassword, nullptr, &info)).code, 0u);
  JexClientDirect client;  // a fresh client reads the registration from the files
  EXPECT_TRUE(client.IsRegistered());
  cloud.ClearRequests();

  jex_http_request_t request{};
  request.request.method = "POST";
  request.request.path = "api/resources/items";
  // Big enough that libcurl would otherwise ask for 100 Continue first; the empty Expect line
  // the client adds takes the header out altogether.
  request.request.body = std::string(1536 * 1024, 'x');
  request.request.timeoutMs = 1500;
  jex_http_response_t* response = nullptr;
  client.HttpRoundtrip(&request, &response, 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->response.status, 200u);
  EXPECT_EQ(response->response.requestText, "POST " + cloud.Location() + "/api/resources/items");
  delete response;
  std::vector<Recorded> r = cloud.Requests();
  ASSERT_EQ(r.size(), 2u);  // the first token, then the request
  EXPECT_EQ(r[0].target, "/idp/token");
  EXPECT_EQ(r[1].Header("Authorization"), "Bearer " + cloud.LastAgentToken());
  EXPECT_FALSE(r[1].HasHeader("Expect"));
  EXPECT_EQ(r[1].body, request.request.body);

  // A 401 once: a fresh token and the request again. Twice: the 401 comes back as a reply.
  cloud.ClearRequests();
  request.request.method = "GET";
  request.request.body.clear();
  cloud.Script("GET", "/api/resources/items", Rule{401, "{}", {}, 1});
  client.HttpRoundtrip(&request, &response, 0);
  EXPECT_EQ(response->response.status, 200u);
  delete response;
  r = cloud.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].target, "/idp/token");
  EXPECT_FALSE(r[2].HasHeader("Expect"));
  EXPECT_TRUE(log_.Has("refreshing token and try one more time..."));
  cloud.Script("GET", "/api/resources/items", Rule{401, "{}", {}, 2});
  client.HttpRoundtrip(&request, &response, 1);
  EXPECT_EQ(response->response.status, 401u);
  delete response;
  cloud.Script("GET", "/api/resources/items", Rule{404, "gone", {}, 1});
  client.HttpRoundtrip(&request, &response, 0);
  EXPECT_EQ(response->response.status, 404u);
  EXPECT_EQ(response->response.body, "gone");
  delete response;

  // Its own Authorization line is sent alone.
  cloud.ClearRequests();
  request.request.headers = {"Authorization: Bearer " + cloud.LastAgentToken()};
  client.HttpRoundtrip(&request, &response, 0);
  delete response;
  r = cloud.Requests();
  ASSERT_EQ(r.size(), 1u);

  UpstreamStatus up = client.GetUpstreamStatus();
  EXPECT_TRUE(up.online);
  EXPECT_FALSE(up.connected);
  EXPECT_EQ(cloud.Requests().back().method + " " + cloud.Requests().back().target, "HEAD /.ping");
  cloud.Script("HEAD", "/.ping", Rule{204, "", {}, 1});
  EXPECT_FALSE(client.GetUpstreamStatus().online);
  ExpectNoSecretLogged(cloud);
}

TEST_F(DirectCloudTest, ProxyComesFromTheAgentsFilesAndIsStoredWhenSet) {
  DirectCloud proxy;
  DirectCloud other;
  home_.Write("etc/tessel.yaml", "env:\n  http-proxy: " + proxy.Location() + "\n");
  JexClientDirect client;
  jex_http_proxy_t* got = client.GetProxyConfig();
  EXPECT_EQ(std::string(got->http), proxy.Location());
  EXPECT_EQ(std::string(got->https), "");
  FreeHttpProxy(got);
  // The agent's proxy carries the client's exchanges.
  jex_register_info info = Info("http://cloud.invalid");
  EXPECT_NE(Take(jex_client_register_token(h_ = Connect(), "t", &info)).code, 0u);
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_EQ(proxy.Requests()[0].target, "http://cloud.invalid/api/agent_manager/v2/agent_registrations");

  const std::string otherUrl = other.Location();
  jex_http_proxy_t set{otherUrl.c_str(), "ignored", "ignored"};
  client.SetProxyConfig(&set);
  EXPECT_EQ(File("var/tessel/http-proxy.yaml")["http-proxy"].as<std::string>(), other.Location());
  got = client.GetProxyConfig();
  EXPECT_EQ(std::string(got->http), other.Location());
  FreeHttpProxy(got);
}

TEST_F(DirectCloudTest, UnregisteredClientRefusesRoundTripsWithoutAnExchange) {
  JexClientDirect client;
  jex_http_request_t request{};
  request.request.method = "GET";
  jex_http_response_t* response = nullptr;
  try {
    client.HttpRoundtrip(&request, &response, 0);
    ADD_FAILURE();
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.Code(), kNotRegistered);
    EXPECT_EQ(e.Message(), "tessel is not registered");
  }
  EXPECT_EQ(client.RefreshToken(), "");
  try {
    client.Ping();
    ADD_FAILURE();
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.Code(), kNotImplemented);
    EXPECT_EQ(std::string(e.what()), "\n\tError Code: 8\n\tDescription: Ping not implemented.");
  }
  EXPECT_EQ(client.GetUnitEnv("x"), nullptr);
}

}  // namespace
}  // namespace tessel
