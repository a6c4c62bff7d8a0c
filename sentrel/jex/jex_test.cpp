/*
 * Runs the client against an in-process fake agent that records requests and can be scripted to
 * answer wrongly. The tests cover discovery, the sign-in proof, the token cache, the replay after
 * a refused token, unit operations and token verification. Most share one agent, so a test that
 * counts requests clears the record first, and scripts without a limit have to be removed at the
 * end. Tests that damage key files or rotate signing keys start an agent of their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sentrel/jex/client.h"
#include "testpeers/agent/fake_agent.h"
#include "testpeers/pki/pki.h"

namespace sentrel::jex {
namespace {

using testpeers::agent::FakeAgent;
using testpeers::agent::Rule;
using namespace std::chrono_literals;

// Takes padded base64. EVP_DecodeBlock counts padding as decoded zero bytes, so the number of '='
// is taken off: "YQ==" decodes to 3 bytes, less 2, leaving "a".
std::string Decode64(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

// A body that cannot seek and tells whether it was closed.
class Stream : public httpx::Body {
 public:
  explicit Stream(std::string d) : d_(std::move(d)) {}
  // Hands out at most what is left and returns 0 at the end, which readers take as end of data.
  // pos_ never passes the size, so the subtraction cannot wrap.
  Result<size_t> Read(char* p, size_t n) override {
    size_t k = std::min(n, d_.size() - pos_);
    std::copy_n(d_.data() + pos_, k, p);
    pos_ += k;
    return k;
  }
  Err Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string d_;
  size_t pos_ = 0;
};

// A seekable stream that is not a byte buffer of the client's own.
class Seekable : public httpx::Body, public httpx::Seeker {
 public:
  explicit Seekable(std::string d) : inner_(std::move(d)) {}
  Result<size_t> Read(char* p, size_t n) override { return inner_.Read(p, n); }
  // Offers itself as the seeker, which Stream does not do. This difference is what separates the
  // two kinds of body in the replay test.
  Seeker* AsSeeker() override { return this; }
  Result<int64_t> Seek(int64_t off, int whence) override { return inner_.Seek(off, whence); }
  Err Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  httpx::BytesBody inner_;
};

struct JexTest : ::testing::Test {
  void SetUp() override {
    unsetenv("AGENT_UNIT_NAME");
    // Set before every test because SignInMessageFormat leaves the unit name empty, and many
    // expectations contain "monitoring".
    SetUnitName("monitoring");
  }
  // Shared by the tests of this process, along with its request record and scripts.
  static FakeAgent& Agent() {
    // Destroyed at exit, so its connection threads end (and free what they hold) first.
    static FakeAgent a;
    return a;
  }
  // Does a full sign-in on each call and returns a client whose token cache is still empty.
  Client Connected(std::vector<Option> opts = {}) {
    auto c = Connect(Agent().Location(), std::make_shared<AuthSharedKeypair>(), opts);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
};

TEST_F(JexTest, DiscoveryPrefersTheSocketThenTheServiceInfoFile) {
  FakeAgent& a = Agent();
  auto layout = *agentfs::LayoutAt(a.DataDir());
  EXPECT_EQ(layout.ServiceInfoFile(), a.ServiceInfoFile());

  auto viaSocket = LookupIn(a.SocketPath(), layout);
  ASSERT_TRUE(viaSocket) << viaSocket.error().Text();
  EXPECT_EQ(viaSocket->location, a.Location());
  EXPECT_EQ(viaSocket->ipcPath, a.SocketPath());
  // The fake agent runs inside the test process, so the pid it reports is the test's own.
  EXPECT_EQ(viaSocket->pid, getpid());
  EXPECT_EQ(a.Requests("GET", "/api/agent/v1/status").back().transport, "unix");

  // No socket: the file's httpUrl, not its location.
  auto viaFile = LookupIn(a.DataDir() + "/none.sock", layout);
  ASSERT_TRUE(viaFile) << viaFile.error().Text();
  EXPECT_EQ(viaFile->location, a.Location());
  EXPECT_EQ(viaFile->ipcPath, a.SocketPath());

  // A reply with an error status must lead to the file just as a missing socket does.
  a.Script("GET", "/api/agent/v1/status", Rule{.status = 500, .body = "down", .times = 1});
  auto after500 = LookupIn(a.SocketPath(), layout);
  ASSERT_TRUE(after500);
  EXPECT_EQ(after500->location, a.Location());

  auto nothing = LookupIn("/nonexistent/x.sock", *agentfs::LayoutAt("/nonexistent"));
  ASSERT_FALSE(nothing);
  // With both sources gone, the file's error is the one reported. Searching with rfind at position
  // 0 tests for a prefix.
  EXPECT_EQ(nothing.error().Text().rfind("cannot read service info: ", 0), 0u);
}

TEST_F(JexTest, SocketThatNeverAnswersGivesUpAfterTwoSeconds) {
  FakeAgent& a = Agent();
  // The scripted delay of 4 s is longer than the 2 s limit of the socket request. Finishing below
  // 3.5 s therefore shows that the client gave up by itself, and the result must come from the
  // file.
  a.Script("GET", "/api/agent/v1/status", Rule{.delay = 4s, .drop = true, .times = 1});
  auto t0 = std::chrono::steady_clock::now();
  auto r = LookupIn(a.SocketPath(), *agentfs::LayoutAt(a.DataDir()));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->location, a.Location());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST_F(JexTest, SignInProvesTheSharedKeyWithAFreshNonce) {
  FakeAgent& a = Agent();
  a.ClearRequests();
  Connected();
  Connected();
  auto posts = a.Requests("POST", "/idp/clients");
  ASSERT_EQ(posts.size(), 2u);
  std::vector<std::string> nonces;
  for (const auto& p : posts) {
    std::string auth = p.Header("authorization");
    ASSERT_EQ(auth.rfind("Bearer pki.", 0), 0u);
    // 11 is the length of "Bearer pki.". What follows must hold exactly one dot, between message
    // and signature.
    std::string rest = auth.substr(11);
    ASSERT_EQ(std::count(rest.begin(), rest.end(), '.'), 1);
    std::string msg = Decode64(rest.substr(0, rest.find('.')));
    ASSERT_EQ(msg.rfind("monitoring:", 0), 0u) << msg;
    // "monitoring:" is 11 characters long too; the rest is the nonce.
    std::string hex = msg.substr(11);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The hex is not padded, so a leading zero would mean the format had changed. A nonce of
    // exactly 0 would also fail, at odds of 1 in 2^63.
    EXPECT_NE(hex[0], '0');
    nonces.push_back(hex);
    EXPECT_EQ(p.Header("x-unit-name"), "monitoring");
    EXPECT_EQ(p.Header("user-agent"), "monitoring");
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(JexTest, SignInMessageFormat) {
  testpeers::pki::Key k = testpeers::pki::Key::Rsa(1024);
  auto proof = SignInProof(k.PrivatePkcs8Pem(), 255);
  ASSERT_TRUE(proof);
  std::string rest = proof->substr(11);
  EXPECT_EQ(Decode64(rest.substr(0, rest.find('.'))), "monitoring:ff");
  SetUnitName("");
  // Written with a leading zero, the value is still printed as "fff". With no unit name the
  // message starts at the colon.
  proof = SignInProof(k.PrivatePkcs8Pem(), 0x0fff);
  rest = proof->substr(11);
  EXPECT_EQ(Decode64(rest.substr(0, rest.find('.'))), ":fff");
  EXPECT_EQ(SignInProof("", 1).error().Text(), "jex: invalid keypair");
  EXPECT_LE(SignInNonce(), 0x7fffffffffffffffULL);
}

// Covers the sign, the switch from ms to seconds at 1000, the trimmed fraction and the zero units
// kept after hours.
TEST(JexDurationTest, TimeoutTexts) {
  using std::chrono::milliseconds;
  std::pair<int64_t, const char*> cases[] = {{0, "0s"},      {-5000, "-5s"},   {500, "500ms"},
                                             {1500, "1.5s"}, {90000, "1m30s"}, {3600000, "1h0m0s"}};
  for (auto [ms, text] : cases) EXPECT_EQ(DurationText(milliseconds(ms)), text);
}

TEST_F(JexTest, ConnectFailuresStopAtTheirStep) {
  FakeAgent& a = Agent();
  a.ClearRequests();
  auto badOpt = Connect(a.Location(), std::make_shared<AuthSharedKeypair>(), {ClientRequestTimeout(0ms)});
  ASSERT_FALSE(badOpt);
  EXPECT_EQ(badOpt.error().Text(), "failed to apply client option: non-positive client request timeout value 0s");
  // No request at all, not even for the shared keys: options are checked before the sign-in
  // starts.
  EXPECT_TRUE(a.Requests().empty());
  EXPECT_EQ(Connect(a.Location(), nullptr).error().Text(), "no auth method provided");

  a.Script("POST", "/idp/clients", Rule{.status = 403, .body = "no", .times = 1});
  auto refused = Connect(a.Location(), std::make_shared<AuthSharedKeypair>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http error: 403 Forbidden, data: no");
  // A refused sign-in must end Connect before it asks for the issuer.
  EXPECT_EQ(a.Count("GET", "/.well-known/openid-configuration"), 0u);

  a.Script("GET", "/.well-known/openid-configuration", Rule{.status = 500, .times = 1});
  auto noIssuer = Connect(a.Location(), std::make_shared<AuthSharedKeypair>());
  ASSERT_FALSE(noIssuer);
  // The scripted reply has no body, so the error ends at the status line without a ", data:" part.
  EXPECT_EQ(noIssuer.error().Text(), "http error: 500 Internal Server Error");
}

TEST_F(JexTest, SharedKeysMustBothBeReadable) {
  // A private agent, because the test deletes and overwrites its key files, which would break
  // sign-in for the tests that share the other one.
  FakeAgent a;
  std::filesystem::remove(a.TempDirectory() + "/shared.pub");
  auto r = Connect(a.Location(), std::make_shared<AuthSharedKeypair>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("jex: cannot load shared keys: jex: open public key file: ", 0), 0u)
      << r.error().Text();
  // No limit on the number of uses, so this answer stays in force until ClearScripts below.
  a.Script("GET", "/api/agent/v1/env", Rule{.status = 200, .body = "{}"});
  EXPECT_EQ(Connect(a.Location(), std::make_shared<AuthSharedKeypair>()).error().Text(),
            "jex: cannot load shared keys: cannot get the server environment: empty response");
  // "x" is enough for the public key, since loading checks only that it is not empty. The EC
  // private key loads too and fails when the signer is created, which is why the expected text
  // lacks the "cannot load shared keys" prefix.
  testpeers::pki::WriteFile(a.TempDirectory() + "/shared.pub", "x");
  testpeers::pki::WriteFile(a.TempDirectory() + "/shared.prv", testpeers::pki::Key::Ec().PrivatePkcs8Pem());
  a.ClearScripts();
  EXPECT_EQ(Connect(a.Location(), std::make_shared<AuthSharedKeypair>()).error().Text(),
            "rsax: cannot create signer: invalid private key");
}

TEST_F(JexTest, RequestsCarryTheUnitAndOneCachedToken) {
  FakeAgent& a = Agent();
  Client c = Connected();
  a.ClearRequests();
  httpx::Request req;
  req.method = "GET";
  // The foreign scheme, host and port must be replaced by the agent's, while path and query are
  // kept.
  req.url = *httpx::Url::Parse("https://elsewhere.invalid:9/api/agent/v1/units?x=1&y=2");
  req.header.Set("User-Agent", "caller");
  // A caller may choose the User-Agent, but the unit name and the authorization it sets are
  // overwritten.
  req.header.Set("X-Unit-Name", "spoof");
  req.header.Set("Authorization", "Bearer spoof");
  Outcome o = c.RoundTrip(req);
  ASSERT_FALSE(o.error) << o.error.Text();
  EXPECT_EQ(o.response->status, 200);
  Outcome o2 = c.GET("/api/agent/v1/units");
  EXPECT_EQ(o2.response->status, 200);
  auto got = a.Requests("GET", "/api/agent/v1/units");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/api/agent/v1/units?x=1&y=2");
  EXPECT_EQ(got[0].Header("user-agent"), "caller");
  EXPECT_EQ(got[0].Header("x-unit-name"), "monitoring");
  EXPECT_NE(got[0].Header("authorization"), "Bearer spoof");
  EXPECT_EQ(got[0].Header("authorization"), got[1].Header("authorization"));
  EXPECT_EQ(got[1].Header("user-agent"), "monitoring");
  // Both requests use the token fetched for the first one.
  EXPECT_EQ(a.Count("POST", "/idp/token"), 1u);
}

TEST_F(JexTest, RefusedTokenIsReplacedAndTheBodySentAgain) {
  FakeAgent& a = Agent();
  // A repeating alphabet makes a wrong restart visible: byte 100 is 'w' (100 % 26 = 22), whereas
  // byte 0 is 'a'.
  const std::string thousand = [] {
    std::string s(1000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  struct Case {
    std::string name;
    std::function<httpx::BodyPtr()> body;
    std::string expectSent;
    // Whether the request is expected a second time after the 401.
    bool replayed;
  };
  // 10485760 bytes is 10 MiB, the largest stream body that is still replayed; one byte more is
  // sent once and its 401 is returned.
  std::string big(10485761, 'z'), limit(10485760, 'y');
  std::vector<Case> cases = {
      {"stream of 100 bytes", [] { return std::make_shared<Stream>(std::string(100, 'q')); }, std::string(100, 'q'),
       true},
      {"seekable at 100 of 1000",
       [&] {
         // The body is handed over at offset 100, so the replay has to return there and not to the
         // start: both requests must carry the same 900 bytes.
         auto b = std::make_shared<Seekable>(thousand);
         (void)b->Seek(100, SEEK_SET);
         return b;
       },
       thousand.substr(100), true},
      {"stream of exactly 10 MiB", [&] { return std::make_shared<Stream>(limit); }, limit, true},
      {"stream one byte longer", [&] { return std::make_shared<Stream>(big); }, big, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so that no token from the case before is reused.
    Client fresh = Connected();
    (void)fresh.GET("/api/agent/v1/id");  // fills the token cache
    a.ClearRequests();
    // The agent refuses the cached token once.
    a.Script("PUT", "/api/agent/v1/units/x", Rule{.status = 401, .times = 1});
    httpx::BodyPtr body = c.body();
    Outcome o = fresh.PUT("/api/agent/v1/units/x", body);
    ASSERT_FALSE(o.error) << o.error.Text();
    auto puts = a.Requests("PUT", "/api/agent/v1/units/x");
    ASSERT_EQ(puts.size(), c.replayed ? 2u : 1u);
    EXPECT_EQ(o.response->status, c.replayed ? 400 : 401);  // the fake wants a location body
    for (const auto& p : puts) {
      // Compared as a plain condition because EXPECT_EQ would print both bodies on a mismatch, and
      // they can be 10 MiB long.
      EXPECT_TRUE(p.body == c.expectSent) << p.body.size();
    }
    if (c.replayed) {
      EXPECT_NE(puts[0].Header("authorization"), puts[1].Header("authorization"));
    }
    // The caller's body must end up closed whether or not it was replayed.
    if (auto* s = dynamic_cast<Stream*>(body.get())) {
      EXPECT_TRUE(s->closed);
    }
    if (auto* s = dynamic_cast<Seekable*>(body.get())) {
      EXPECT_TRUE(s->closed);
    }
    a.ClearScripts();
  }
}

TEST_F(JexTest, SecondRefusalIsReturnedAfterOneTokenRequest) {
  FakeAgent& a = Agent();
  Client c = Connected();
  (void)c.GET("/api/agent/v1/id");
  a.ClearRequests();
  // Both the first attempt and the replay are refused, so the client must stop after two requests
  // instead of looping.
  a.Script("GET", "/api/agent/v1/units", Rule{.status = 401, .body = "again", .times = 2});
  Outcome o = c.GET("/api/agent/v1/units");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.response->status, 401);
  // The final 401 is handed to the caller with its body still unread.
  EXPECT_EQ(*httpx::ReadAll(*o.response->body), "again");
  EXPECT_EQ(a.Count("GET", "/api/agent/v1/units"), 2u);
  EXPECT_EQ(a.Count("POST", "/idp/token"), 1u);
  a.ClearScripts();
}

TEST_F(JexTest, EmptyAccessTokenIsAnErrorAndNothingIsSent) {
  FakeAgent& a = Agent();
  Client c = Connected();
  // A 200 reply with nothing in it passes the status check in getToken, so the error has to come
  // from getBearerToken.
  a.Script("POST", "/idp/token", Rule{.status = 200, .body = ""});
  a.ClearRequests();
  Outcome o = c.GET("/api/agent/v1/units");
  ASSERT_TRUE(o.error);
  EXPECT_FALSE(o.response);
  EXPECT_EQ(o.error.Text(), "jex: the agent issued an empty access token");
  EXPECT_EQ(a.Count("GET", "/api/agent/v1/units"), 0u);
  // Takes the place of the empty reply. Nothing was cached by the failed attempt, so this request
  // asks for a token again.
  a.Script("POST", "/idp/token", Rule{.status = 500});
  EXPECT_EQ(c.GET("/api/agent/v1/units").error.Text(), "invalid response status: 500");
  a.ClearScripts();
}

TEST_F(JexTest, AuthTokenAlwaysAsksAndLeavesTheCache) {
  FakeAgent& a = Agent();
  Client c = Connected();
  a.ClearRequests();
  // Two calls give two different tokens and two token requests, as neither call reads or fills the
  // cache.
  auto t1 = c.AuthToken(), t2 = c.AuthToken();
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(a.Count("POST", "/idp/token"), 2u);
  (void)c.GET("/api/agent/v1/id");
  EXPECT_EQ(a.Count("POST", "/idp/token"), 3u) << "the cache was still empty";
  auto token = a.Requests("POST", "/idp/token").back();
  EXPECT_EQ(token.body, "grant_type=client_credentials");
  EXPECT_EQ(token.Header("content-type"), "application/x-www-form-urlencoded");
  // Unlike the registration request, the token request carries no unit name.
  EXPECT_EQ(token.Header("x-unit-name"), "");
  EXPECT_EQ(Client().AuthToken().error().Text(), "no auth provider");
}

TEST_F(JexTest, ClientWithoutAuthSendsNoTokenAndNeverResends) {
  FakeAgent& a = Agent();
  a.ClearRequests();
  // With no auth bundle there is no token to send and none to renew, so the 401 is returned after
  // a single request.
  Client bare(*httpx::NewClient(), *httpx::Url::Parse(a.Location()), nullptr);
  Outcome o = bare.GET("/api/agent/v1/units");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.response->status, 401);
  auto got = a.Requests("GET", "/api/agent/v1/units");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("authorization"), "");
}

TEST_F(JexTest, UnitOperations) {
  FakeAgent& a = Agent();
  Client c = Connected();
  struct Port {
    int port;
    std::string err;
  } ports[] = {
      {65535, ""}, {65536, "invalid port number"}, {-1, "invalid port number"}, {0, "dynamic port is not allowed"}};
  // Only 65535 is accepted, so it is the one port the agent has on record afterwards. Zero has its
  // own message, separate from the out-of-range values.
  for (const auto& p : ports) EXPECT_EQ(c.NotifyReady("localhost", p.port).Text(), p.err) << p.port;
  EXPECT_EQ(a.Ready().at("monitoring"), "http://localhost:65535");
  auto put = a.Requests("PUT", "/api/agent/v1/units/monitoring").back();
  EXPECT_EQ(put.body, "{\"location\":\"http://localhost:65535\"}");
  EXPECT_EQ(put.Header("content-type"), "");

  a.Script("PUT", "/api/agent/v1/units/monitoring", Rule{.status = 201, .times = 1});
  // NotifyReady does not accept just any 2xx: a 201 comes back as an error whose text is the
  // status line.
  EXPECT_EQ(c.NotifyReady("localhost", 1).Text(), "201 Created");
  a.Script("PUT", "/api/agent/v1/units/monitoring/pubkey", Rule{.status = 200, .times = 1});
  // For SendPublicKey even 200 is an error; the fake's unscripted answer on the next line is the
  // one it accepts.
  EXPECT_EQ(c.SendPublicKey("k").Text(), "200 OK");
  EXPECT_FALSE(c.SendPublicKey("k"));
  EXPECT_EQ(c.SendPublicKey("").Text(), "key is empty");

  auto d = c.Describe();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Server.ID, "agent-0001");
  EXPECT_EQ(d->Server.Location, a.Location());
  EXPECT_TRUE(d->Registration.IsCloud);
  EXPECT_EQ(d->Registration.TenantUUID, "u-1");
  a.Script("GET", "/api/agent/v1/id", Rule{.status = 404, .times = 1});
  EXPECT_EQ(c.Describe().error().Text(), "http error: 404 Not Found");

  AuthOAuth2OwnClient own("own");
  // Leaves ownClient at its default of false, so Register passes this header on to the agent.
  struct Fwd : FwdAuthMethod {
    std::string authHeader() const override { return "Bearer forwarded"; }
  } fwd;
  ASSERT_FALSE(c.Register(&fwd, RegOpts{true, "o", "https://s", "", ""}));
  auto reg = a.Requests("PUT", "/api/agent/v1/registration").back();
  // Address is sent as "server", and an empty tenant id is still written out. The body ends with a
  // newline.
  EXPECT_EQ(reg.body, "{\"cloud\":true,\"origin\":\"o\",\"server\":\"https://s\",\"tenantId\":\"\"}\n");
  EXPECT_EQ(reg.Header("x-forward-authorization"), "Bearer forwarded");
  EXPECT_EQ(c.Register(nullptr, {}).Text(), "no auth method provided");

  a.Script("DELETE", "/api/agent/v1/registration", Rule{.status = 500, .times = 1});
  // With IgnoreNetworkErrors set, the scripted 500 does not surface as an error, and the query
  // carries force=true. No forwarded header is sent although the method holds a value, because it
  // is the unit's own client.
  EXPECT_FALSE(c.Unregister(&own, UnregOpts{true}));
  auto del = a.Requests("DELETE", "/api/agent/v1/registration").back();
  EXPECT_EQ(del.query, "force=true");
  EXPECT_EQ(del.Header("x-forward-authorization"), "");
  EXPECT_EQ(c.Unregister(nullptr, {}).Text(), "forward auth method must not be nil");
  EXPECT_FALSE(c.Ping());
}

TEST_F(JexTest, VerifyTokenWalksTheScopeEntries) {
  FakeAgent& a = Agent();
  Client c = Connected();
  testpeers::agent::Mint m;
  m.scope = {{"t", "other", "/", "admin"}, {"t", "monitoring", "/", "viewer"}};
  std::string token = a.MintToken(m);
  std::vector<std::string> seen;
  auto cb = [&](std::string_view, std::string_view ns, std::string_view, std::string_view role) {
    seen.push_back(std::string(ns) + "/" + std::string(role));
    // Returning 2 for the first entry lets the walk go on to the second, where 1 becomes the
    // result.
    return ns == "monitoring" && role == "viewer" ? 1 : 2;
  };
  // A doubled prefix is accepted, in either of these two spellings, and so is a bare token further
  // down; all capitals are refused.
  auto r = c.VerifyToken("Bearer bearer " + token, cb);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"other/admin", "monitoring/viewer"}));
  EXPECT_FALSE(c.VerifyToken("BEARER " + token, cb));
  EXPECT_EQ(*c.VerifyToken(token, [](auto...) { return 0; }), 0);
  EXPECT_EQ(*c.VerifyToken(a.MintToken(), cb), 0) << "no scope: nothing decided";
  EXPECT_EQ(Client().VerifyToken(token, cb).error().Text(), "no token parser");
}

TEST_F(JexTest, VerifierFollowsTheAgentsKeySet) {
  // An agent of its own, because rotating the signing key would disturb tokens and key-set counts
  // in other tests.
  FakeAgent a;
  auto c = Connect(a.Location(), std::make_shared<AuthSharedKeypair>());
  ASSERT_TRUE(c);
  // The null callback leaves the scope entries out, so the outcome depends on the token itself.
  auto verify = [&](const std::string& t) { return static_cast<bool>(c->VerifyToken(t, nullptr)); };
  EXPECT_TRUE(verify(a.MintToken()));
  EXPECT_TRUE(verify(a.MintToken()));
  EXPECT_EQ(a.Count("GET", "/idp/keys"), 1u) << "the EC key is skipped and the RSA key cached";
  // Key-set fetches keep a least interval (a second by default).
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  pause();
  // The new key keeps the old id, so the cached key is found but the signature does not match;
  // that has to trigger the refetch.
  a.RotateSigningKey(/*keepKid=*/true);
  EXPECT_TRUE(verify(a.MintToken())) << "a mismatch refetches the key set once";
  EXPECT_EQ(a.Count("GET", "/idp/keys"), 2u);
  pause();
  // Now the id changes as well, so the cached set has no key for the token and is fetched again.
  a.RotateSigningKey(/*keepKid=*/false);
  EXPECT_TRUE(verify(a.MintToken()));
  EXPECT_EQ(a.Count("GET", "/idp/keys"), 3u);
  testpeers::agent::Mint foreign;
  foreign.iss = "someone-else";
  EXPECT_FALSE(verify(a.MintToken(foreign)));
  // A token from an unknown issuer is refused without another fetch of the key set.
  EXPECT_EQ(a.Count("GET", "/idp/keys"), 3u);
}

TEST_F(JexTest, FakeAgentRefusesAReplayedSignIn) {
  FakeAgent& a = Agent();
  Connected();
  auto proof = a.Requests("POST", "/idp/clients").back();
  httpx::Request r = httpx::NewRequest("POST", *httpx::Url::Parse(a.Location() + "/idp/clients"));
  // Sends the exact proof of the sign-in above a second time. The 403 shows that the fake refuses
  // a repeated nonce, so the tests would notice a client that reused one.
  r.header.Set("Authorization", proof.Header("authorization"));
  r.header.Set("X-Unit-Name", "monitoring");
  auto resp = (*httpx::NewClient())->Do(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 403);
}

}  // namespace
}  // namespace sentrel::jex
