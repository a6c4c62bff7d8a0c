// The request builders: method, path, header lines and exact bodies, and the escaping that
// keeps outside values from changing a form, a path or a JSON text.
#include "tessel_client/requests.h"

#include <gtest/gtest.h>

#include <set>

#include "tessel_client/key_pair.h"
#include "tessel_client/settings.h"
#include "testpeers/pki/pki.h"

namespace tessel {
namespace {

using Lines = std::vector<std::string>;

// One table row: a request already built, and the parts it must consist of. Headers are an ordered
// list, so their sequence is part of the expectation.
struct Expected {
  JexRequest request;
  const char* method;
  std::string path;
  Lines headers;
  std::string body;
};

// Compares each built request with literal text, so a change to a path, a header order or a JSON
// member shows up as a failing row.
TEST(RequestsTest, EveryEndpointIsBuiltAsTheAgentExpectsIt) {
  const std::string B = "Authorization: Bearer tok";
  // The two infos cover both sides of each optional member. full sets every field, with kind 1
  // giving "cloud":false. bare has only a server and kind 0, so clusterId and tenantId must come
  // out as "" while the optional members vanish.
  jex_register_info full{"https://dc", 1, "zk", "t1", "c1", "tag", "sec", 1, "origin"};
  jex_register_info bare{"https://dc", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  // The null https entry must appear as an empty string, not be left out.
  jex_http_proxy_t proxy{"http://p:3128", nullptr, "localhost,127.0.0.1"};
  // Members are listed in byte order of their names, and slashes are written as \/ because
  // picojson escapes them. The location body further down comes from JsonQuote and keeps its
  // slashes bare.
  const std::string fullJson =
      "{\"clean\":true,\"cloud\":false,\"clusterId\":\"c1\",\"deploymentTag\":\"tag\","
      "\"oauthClientSecret\":\"sec\",\"origin\":\"origin\",\"server\":\"https:\\/\\/dc\","
      "\"tenantId\":\"t1\",\"zmqClient\":{\"publicKey\":\"zk\"}}";
  const std::string bareJson =
      "{\"clean\":false,\"cloud\":true,\"clusterId\":\"\",\"server\":\"https:\\/\\/dc\","
      "\"tenantId\":\"\"}";
  const std::string proxyJson = "{\"http\":\"http:\\/\\/p:3128\",\"https\":\"\",\"noProxy\":\"localhost,127.0.0.1\"}";
  // These expectations use Base64Encode themselves, so they check the scheme and the joined
  // fields; the encoding itself is pinned by the Base64 test.
  const std::string basic = "X-Forward-Authorization: Basic " + Base64Encode("u:p");
  const std::string totp = "X-Forward-Authorization: Totp " + Base64Encode("u:p:123456");
  // Derives the two header lines of a sized body, in the order they are added: "{}" gives
  // "Content-Length: 2" and then "Expect:".
  auto sized = [](const std::string& body) {
    return Lines{"Content-Length: " + std::to_string(body.size()), "Expect:"};
  };
  // Takes its first list by value, so it can append to it and return it without touching the
  // caller's.
  auto with = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The checks after the loop address rows 0, 2 and 3 by index and treat every row from 3 on as a
  // non-socket request. New rows therefore belong at the end.
  Expected cases[] = {
      {CreateLocationRequest(), "GET", "/api/agent/v1/status", {}, ""},
      {CreateStatusRequest("tok"), "GET", "/api/agent/v1/status", {B}, ""},
      {CreateSsoClientRequest(), "POST", "/idp/clients", {}, ""},
      {CreateBasicClientRequest("u", "p"), "POST", "/idp/clients", {}, ""},
      {CreateTokenClientRequest("tok"), "POST", "/idp/clients", {B}, ""},
      {CreateKeyPairClientRequest("m.s"), "POST", "/idp/clients", {"Authorization: Bearer pki.m.s"}, ""},
      {CreateTokenRequest("id", "secret", ""),
       "POST",
       "/idp/token",
       {},
       "grant_type=client_credentials&client_id=id&client_secret=secret"},
      {CreateTokenRequest("id", "secret", "s"),
       "POST",
       "/idp/token",
       {},
       "grant_type=client_credentials&client_id=id&client_secret=secret&scope=s"},
      {CreateGlobalTokenRequest("a.b-c_d", ""),
       "POST",
       "/idp/token",
       {},
       "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=a.b-c_d"},
      {CreateGlobalTokenRequest("a", "tenant:x/y"),
       "POST",
       "/idp/token",
       {},
       "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=a&scope=tenant:x/y"},
      {CreateKeysRequest("tok"), "GET", "/idp/keys", {B}, ""},
      {CreateServerIdRequest("tok"), "GET", "/api/agent/v1/id", {B}, ""},
      {CreateNotifyReadyRequest("127.0.0.1", 8443, "monitoring", "tok"),
       "PUT",
       "/api/agent/v1/units/monitoring",
       {B},
       "{\"location\":\"http://127.0.0.1:8443\"}"},
      {CreateGetRegistrationInfoRequest("tok"), "GET", "/api/agent/v1/registration", {B}, ""},
      {CreateZmqGatewayRequest("tok"), "GET", "/api/agent/v1/registration/zmq", {B}, ""},
      {CreateRegistationRequest("tok", "", nullptr), "PUT", "/api/agent/v1/registration", with({B}, sized("{}")), "{}"},
      {CreateRegistationRequest("tok", "Bearer other", &full), "PUT", "/api/agent/v1/registration",
       with({B, "X-Forward-Authorization: Bearer other"}, sized(fullJson)), fullJson},
      {CreateUserCredentialsRegistrationRequest("tok", "u", "p", "", &bare), "PUT", "/api/agent/v1/registration",
       with({B, basic}, sized(bareJson)), bareJson},
      {CreateUserCredentialsRegistrationRequest("tok", "u", "p", "123456", &bare), "PUT", "/api/agent/v1/registration",
       with({B, totp}, sized(bareJson)), bareJson},
      {CreateRefreshTokenRegistrationRequest("tok", "rt", "cid", "", "https://s", nullptr), "PUT",
       "/api/agent/v1/registration",
       with({B,
             "X-Forward-Authorization: RefreshToken "
             "{\"clientId\":\"cid\",\"refreshToken\":\"rt\",\"serverUrl\":\"https:\\/\\/s\"}"},
            sized("{}")),
       "{}"},
      {CreateRefreshTokenRegistrationRequest("tok", "rt", "cid", "uid", "s", nullptr), "PUT",
       "/api/agent/v1/registration",
       with({B,
             "X-Forward-Authorization: RefreshToken "
             "{\"clientId\":\"cid\",\"refreshToken\":\"rt\",\"serverUrl\":\"s\","
             "\"userId\":\"uid\"}"},
            sized("{}")),
       "{}"},
      {CreateUnregisterRequest("tok", "", false), "DELETE", "/api/agent/v1/registration?force=false", {B}, ""},
      {CreateUnregisterRequest("tok", "Bearer x", true),
       "DELETE",
       "/api/agent/v1/registration?force=true",
       {B, "X-Forward-Authorization: Bearer x"},
       ""},
      {CreateUnregisterUserCredentialsRequest("tok", "u", "p", "123456", false),
       "DELETE",
       "/api/agent/v1/registration?force=false",
       {B, totp},
       ""},
      {CreateEnvRequest(), "GET", "/api/agent/v1/env", {}, ""},
      {CreateUnitEnvRequest("monitoring"), "GET", "/api/agent/v1/env?unit=monitoring", {}, ""},
      {CreatePostProxyRequest("tok", nullptr), "POST", "/api/agent/v1/env/proxy", with({B}, sized("{}")), "{}"},
      {CreatePostProxyRequest("tok", &proxy), "POST", "/api/agent/v1/env/proxy", with({B}, sized(proxyJson)),
       proxyJson},
  };
  for (const auto& k : cases) {
    // All rows fail on the same source lines, so the trace adds path and body to tell which one it
    // was.
    SCOPED_TRACE(k.path + " " + k.body);
    EXPECT_EQ(k.request.method, k.method);
    EXPECT_EQ(k.request.path, k.path);
    // Whole lists are compared, so a surplus, missing or reordered header fails as well.
    EXPECT_EQ(k.request.headers, k.headers);
    EXPECT_EQ(k.request.body, k.body);
    // Builders must leave the timeout and the progress callback at their defaults.
    EXPECT_EQ(k.request.timeoutMs, 0);
    EXPECT_EQ(k.request.progress, nullptr);
  }
  // Rows 0 and 2 are the location and single sign-on requests, which travel over the socket.
  EXPECT_TRUE(cases[0].request.useSocket);
  EXPECT_TRUE(cases[2].request.useSocket);
  for (size_t i = 3; i < std::size(cases); ++i) EXPECT_FALSE(cases[i].request.useSocket) << i;
  // Row 3 is the HTTP Basic registration. Its header list is empty, so the credentials can only be
  // seen in these fields.
  EXPECT_EQ(cases[3].request.user, "u");
  EXPECT_EQ(cases[3].request.password, "p");
}

// Feeds separators of each format through the builders and expects them back in escaped form, with
// the surrounding structure unchanged.
TEST(RequestsTest, OutsideValuesCannotChangeTheFormPathOrJson) {
  // A secret with form separators stays one value.
  EXPECT_EQ(CreateTokenRequest("id", "a&scope=admin+x=%", "").body,
            "grant_type=client_credentials&client_id=id&client_secret=a%26scope%3Dadmin%2Bx%3D%25");
  // A blank becomes %20 rather than a plus sign, and # becomes %23.
  EXPECT_EQ(CreateGlobalTokenRequest("t", "a b#c").body,
            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=t&scope=a%20b%23c");
  // A unit name stays one path segment and one query value.
  EXPECT_EQ(CreateNotifyReadyRequest("h", 1, "../keys?x", "t").path, "/api/agent/v1/units/..%2Fkeys%3Fx");
  // Left bare, the & would start a second unit parameter.
  EXPECT_EQ(CreateUnitEnvRequest("a&unit=b c").path, "/api/agent/v1/env?unit=a%26unit%3Db%20c");
  // One character of two UTF-8 bytes gives two escapes. Both bytes are above 127, so this also
  // covers the unsigned handling in Escape.
  EXPECT_EQ(CreateUnitEnvRequest("\xC3\xA9").path, "/api/agent/v1/env?unit=%C3%A9");
  // A host with quotes stays inside the JSON string.
  EXPECT_EQ(CreateNotifyReadyRequest("h\",\"x\":\"y\\", 2, "u", "t").body,
            "{\"location\":\"http://h\\\",\\\"x\\\":\\\"y\\\\:2\"}");
  // The server text ends in a quote and a line break, which must appear as \" and \n inside the
  // JSON string.
  jex_register_info info{"s\"\n", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(RegistrationJson(&info),
            "{\"clean\":false,\"cloud\":true,\"clusterId\":\"\",\"server\":\"s\\\"\\n\","
            "\"tenantId\":\"\"}");
}

// The inputs cover all three remainders of a length divided by three, and bytes above 127. 0xFB
// 0xFF starts with the six-bit values 62 and 63, which reaches the last two letters of the
// alphabet, + and /.
TEST(RequestsTest, Base64) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
               {"u:p", "dTpw"}, {"\xfb\xff", "+/8="}};
  for (const auto& k : cases) EXPECT_EQ(Base64Encode(k.in), k.out) << k.in;
}

// Rebuilds each proof independently: it decodes the message, checks its form, signs it again with
// the same key and compares the signatures.
TEST(RequestsTest, KeyPairMessageIsSignedWithTheSharedKey) {
  testpeers::pki::Key key = testpeers::pki::Key::Rsa(1024);
  jex_keypair_t* pair = LoadKeyPair(key.PrivatePkcs8Pem(), key.PublicPem());
  // The message prefix comes from this process-wide setting, so it is set before the first proof
  // and cleared after the loop to keep it from other tests.
  GlobalSettings.unitName = "nuv";
  std::set<std::string> messages;
  for (int i = 0; i < 5; ++i) {
    // A proof is the Base64 message, a dot and the Base64 signature. The Base64 alphabet has no
    // dot, so the first one found is the separator.
    std::string proof = PrepareAuthStringForPkiAuth(pair);
    auto dot = proof.find('.');
    ASSERT_NE(dot, std::string::npos);
    // The message is "nuv:" and a number from 1 to 65535.
    std::string m;
    {
      std::string b64 = proof.substr(0, dot);
      static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      // A small decoder, independent of the library. acc takes in six bits per character and bits
      // counts those not yet written out. For "bn" the values 27 and 39 make 1767 with 12 bits;
      // shifting right by 4 gives 110, the letter n.
      uint32_t acc = 0;
      int bits = 0;
      for (char c : b64) {
        // Padding ends the data; the fewer than eight bits still held are filler and are dropped.
        if (c == '=') break;
        acc = acc << 6 | static_cast<uint32_t>(abc.find(c));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          // Bits already written stay in the upper part of acc, so the mask is needed to cut out
          // the current byte.
          m.push_back(static_cast<char>(acc >> bits & 0xff));
        }
      }
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(m.rfind("nuv:", 0), 0u) << m;
    int n = std::stoi(m.substr(4));
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 65535);
    // Comparing text works only because signing is repeatable: the same key and message must give
    // the same bytes.
    EXPECT_EQ(proof.substr(dot + 1), Base64Encode(key.Sign(m)));
    messages.insert(m);
  }
  // Repeats among the five draws are tolerated; the check fails only if all five messages are the
  // same.
  EXPECT_GT(messages.size(), 1u);
  GlobalSettings.unitName.clear();
  tessel::DeleteKeyPair(pair);

  // Loading unusable key text does not throw; the failure appears when the pair is first used to
  // sign. The handle still has to be deleted.
  jex_keypair_t* bad = LoadKeyPair("not a key", "");
  EXPECT_THROW((void)SignMessageWithPrivateKey(bad, "m"), RsaException);
  DeleteKeyPair(bad);
  // Deleting a null pair must be accepted.
  DeleteKeyPair(nullptr);
}

}  // namespace
}  // namespace tessel
