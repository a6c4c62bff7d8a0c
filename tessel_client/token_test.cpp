// The token checks on tokens made here: key choice, signature, algorithm, times and the
// scope walk, each with the code the flat interface reports and the callback calls made.
#include "tessel_client/token.h"

#include <gtest/gtest.h>

#include "tessel_client/jex_error.h"
#include "testpeers/pki/pki.h"

namespace tessel {
namespace {

namespace pki = testpeers::pki;

// The same clock and whole seconds as ValidateToken uses, so offsets of a few seconds can be
// compared directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Grants the entries whose role is "grant"; records every call.
uint8_t Record(const char* tid, const char* rn, const char* rp, const char* role, void* user) {
  // Joins the four texts with "|", so an absent namespace and path show up as empty fields:
  // "t|||grant".
  static_cast<std::vector<std::string>*>(user)->push_back(std::string(tid) + "|" + rn + "|" + rp + "|" + role);
  return std::string(role) == "grant";
}

struct Outcome {
  uint32_t code;
  std::vector<std::string> calls;
};

// The steps in the order the agent client runs them, behind the flat interface's barrier.
Outcome Check(const std::string& token, const std::string& key_set, bool with_callback = true) {
  Outcome out{0, {}};
  // `out` lives outside the lambda, so calls recorded before a step throws are still there to be
  // compared.
  jex_error_t* e = HandleErrors([&] {
    DecodedToken d = DecodeToken(token);
    PublicKey key = GetKey(key_set, KeyIdOf(d));
    ValidateToken(d, key);
    if (with_callback) VerifyToken(d, Record, &out.calls);
  });
  if (e) out.code = e->code;
  jex_error_free(e);
  return out;
}

class TokenTest : public ::testing::Test {
 protected:
  // Generating RSA keys is slow, so the pair is made once and shared by the tests of this suite,
  // which only read it.
  static void SetUpTestSuite() {
    key_ = new pki::Key(pki::Key::Rsa(2048));
    other_ = new pki::Key(pki::Key::Rsa(2048));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  // An empty `kid` or `alg` leaves that member out altogether. The numbers are those of `key_`, so
  // a token signed with `other_` can't match a key made here.
  std::string Jwk(const std::string& kid, const std::string& alg = "") const {
    std::string j = "{\"kty\":\"RSA\"," + (kid.empty() ? "" : "\"kid\":\"" + kid + "\",") +
                    (alg.empty() ? "" : "\"alg\":\"" + alg + "\",") + "\"n\":\"" + key_->JwkN() + "\",\"e\":\"" +
                    key_->JwkE() + "\"}";
    return j;
  }
  // Both ids carry the same key, so a wrong choice between them would not show as a bad signature;
  // only the handling of the id itself can make a difference.
  std::string KeySet() const { return "{\"keys\":[" + Jwk("k0") + "," + Jwk("k1") + "]}"; }
  // Signs with RS256 whatever the header text claims, which lets a case give a header that
  // disagrees with the signature. Without a signer `key_` is used.
  std::string Token(const std::string& header, const std::string& payload, const pki::Key* signer = nullptr) const {
    return pki::SignJwt(header, payload, "RS256", signer ? signer : key_);
  }
  // `scope` is raw JSON, so a case can pass a value of the wrong type.
  std::string Scoped(const std::string& scope) const {
    return Token("{\"alg\":\"RS256\",\"kid\":\"k1\"}", "{\"scope\":" + scope + "}");
  }
  static pki::Key* key_;
  static pki::Key* other_;
};
pki::Key* TokenTest::key_ = nullptr;
pki::Key* TokenTest::other_ = nullptr;

TEST_F(TokenTest, KeySignatureAndTimes) {
  // Kept without its outer braces so that a case can put time claims in front of it.
  const std::string grant = "\"scope\":[{\"tid\":\"t\",\"rn\":\"n\",\"rp\":\"p\",\"role\":\"grant\"}]";
  const std::string h = "{\"alg\":\"RS256\",\"kid\":\"k1\"}";
  std::string good = Token(h, "{" + grant + "}");
  std::string flipped = good;
  size_t sig = flipped.rfind('.') + 1;
  // Changes the first signature character, whose six bits all belong to the first byte. The last
  // character of a 256-byte signature carries only two bits of data, so a change there could be
  // lost in decoding.
  flipped[sig] = flipped[sig] == 'A' ? 'B' : 'A';
  // `exp` is simply a moment one second ago and also serves as a valid "iat" below. The 60 seconds
  // of `later` leave room for a slow run before that moment arrives.
  const std::string exp = std::to_string(Now() - 1), later = std::to_string(Now() + 60);
  // The codes show which step stopped the token: 6 for decoding, 4 for an unusable key set or key,
  // 10 for an unknown key id, 9 for the signature, 7 for the algorithm and the times. Most rows
  // differ from the good token or key set in one point, so an earlier step can't hide the failure
  // meant.
  struct Case {
    const char* what;
    std::string token;
    std::string keys;
    uint32_t code;
  } cases[] = {
      {"good", good, KeySet(), 0},
      {"no kid: the first key", Token("{\"alg\":\"RS256\"}", "{" + grant + "}"), "{\"keys\":[" + Jwk("") + "]}", 0},
      {"unknown kid, though the first key would verify", Token("{\"alg\":\"RS256\",\"kid\":\"k9\"}", "{" + grant + "}"),
       KeySet(), 10},
      {"key set not JSON", good, "keys", 4},
      {"keys not an array", good, "{\"keys\":{}}", 4},
      {"no keys", good, "{\"keys\":[]}", 4},
      {"chosen key without n", good, "{\"keys\":[{\"kid\":\"k1\",\"kty\":\"RSA\",\"e\":\"AQAB\"}]}", 4},
      {"flipped signature", flipped, KeySet(), 9},
      {"other signer", Token(h, "{" + grant + "}", other_), KeySet(), 9},
      {"header names another algorithm", Token("{\"alg\":\"RS384\",\"kid\":\"k1\"}", "{" + grant + "}"), KeySet(), 7},
      {"key's own algorithm name, SHA-256 all the same", Token("{\"alg\":\"RS512\",\"kid\":\"k1\"}", "{" + grant + "}"),
       "{\"keys\":[" + Jwk("k1", "RS512") + "]}", 0},
      {"expired one second ago", Token(h, "{\"exp\":" + exp + "," + grant + "}"), KeySet(), 7},
      {"not yet valid", Token(h, "{\"nbf\":" + later + "," + grant + "}"), KeySet(), 7},
      {"issued in the future", Token(h, "{\"iat\":" + later + "," + grant + "}"), KeySet(), 7},
      {"valid times", Token(h, "{\"exp\":" + later + ",\"iat\":" + exp + "," + grant + "}"), KeySet(), 0},
      {"exp as text", Token(h, "{\"exp\":\"" + later + "\"," + grant + "}"), KeySet(), 7},
      {"not a token", "abc.def", KeySet(), 6},
      {"payload not JSON", "eyJhbGciOiJSUzI1NiJ9.bm9wZQ.c2ln", KeySet(), 6},
  };
  for (const auto& k : cases) EXPECT_EQ(Check(k.token, k.keys).code, k.code) << k.what;
}

TEST_F(TokenTest, ScopeWalk) {
  using Calls = std::vector<std::string>;
  // `calls` pins down how far the walk went. In the row where the second entry lacks a role, the
  // first has been granted and recorded, yet the result is 6; in the row with the grant first, the
  // later entry is still put to the callback. A null scope and a non-object entry give 7, other
  // malformed scopes 6, and a well-formed scope that nobody grants 10.
  struct Case {
    const char* scope;  // null: no scope claim
    uint32_t code;
    Calls calls;
  } cases[] = {
      {nullptr, 6, {}},
      {"\"x\"", 6, {}},
      {"{}", 6, {}},
      {"true", 6, {}},
      {"null", 7, {}},
      {"[]", 6, {}},
      {"[{\"tid\":\"t\",\"role\":\"grant\"}]", 0, {"t|||grant"}},
      {"[{\"tid\":\"a\",\"rn\":\"n\",\"role\":\"r\"},{\"tid\":\"b\",\"rp\":\"/"
       "\",\"role\":\"grant\"}]",
       0,
       {"a|n||r", "b||/|grant"}},
      {"[{\"tid\":\"a\",\"role\":\"grant\"},{\"tid\":\"b\",\"role\":\"r\"}]", 0, {"a|||grant", "b|||r"}},
      {"[{\"tid\":\"a\",\"role\":\"grant\"},{\"tid\":\"b\"}]", 6, {"a|||grant"}},
      {"[{\"tid\":\"a\",\"role\":\"r\"},{\"tid\":\"b\",\"role\":\"r\"}]", 10, {"a|||r", "b|||r"}},
      {"[5]", 7, {}},
      {"[{\"tid\":1,\"role\":\"grant\"}]", 6, {}},
  };
  for (const auto& k : cases) {
    // The payload for a null `scope` holds an unrelated claim, so the claim is truly absent here,
    // unlike the row whose scope is the JSON text null.
    std::string token = k.scope ? Scoped(k.scope) : Token("{\"alg\":\"RS256\",\"kid\":\"k1\"}", "{\"sub\":\"x\"}");
    Outcome o = Check(token, KeySet());
    EXPECT_EQ(o.code, k.code) << (k.scope ? k.scope : "no scope");
    // Compared for failing rows too, since a scope rejected before the walk must not reach the
    // callback.
    EXPECT_EQ(o.calls, k.calls) << (k.scope ? k.scope : "no scope");
  }
  // Without a callback the scope is not looked at.
  EXPECT_EQ(Check(Token("{\"alg\":\"RS256\",\"kid\":\"k1\"}", "{}"), KeySet(), false).code, 0u);
}

}  // namespace
}  // namespace tessel
