#include "sentrel/idp_token/idp_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sentrel/idp_token/fixture_test.h"
#include "testpeers/pki/pki.h"

namespace sentrel::idp_token {
namespace {

using namespace testing_fixture;

TEST(IdpTokenTest, VerifiesEachRsaAlgorithmAndReadsTheClaims) {
  Fixture f;
  json c = Claims0();
  c["scope"] = {{{"tid", "t1"}, {"rn", "monitoring"}, {"rp", "/"}, {"role", "viewer"}, {"allow", {"a"}}}};
  c["ver"] = 2;
  for (std::string alg : {"RS256", "RS384", "RS512"}) {
    auto r = f.parser->Parse("Bearer " + Token(&K1(), c, {{"alg", alg}, {"kid", "k1"}}));
    ASSERT_TRUE(r) << alg << ": " << r.error().Text();
    EXPECT_EQ(r->Subject, "u1");
    EXPECT_EQ(r->Version, 2);
    ASSERT_EQ(r->Scope.size(), 1u);
    EXPECT_EQ(r->Scope[0].ResourceNamespace, "monitoring");
    EXPECT_EQ(r->Scope[0].Role, "viewer");
    EXPECT_EQ(r->Scope[0].AllowPermissions, std::vector<std::string>{"a"});
  }
  EXPECT_EQ(f.loader->fetches, 1) << "one fetch for the key id, then the cache";
}

TEST(IdpTokenTest, RefusesWhatIsNotAValidToken) {
  Fixture f;
  json future = Claims0();
  future["nbf"] = kNow + 1;
  json wrongType = Claims0();
  wrongType["exp"] = "soon";
  json noExp = {{"iss", kIss}};
  struct Case {
    std::string token;
    std::string text;
  } cases[] = {
      {"a.b", "token contains an invalid number of segments"},
      {"a.b.c.d", "token contains an invalid number of segments"},
      {"!!.e30.", "cannot read token header"},
      {Token(&K1(), Claims0(kNow - 1)), "invalid token: Authorization token expired"},
      {Token(&K1(), noExp), "invalid token: Authorization token expired"},
      {Token(&K1(), future), "invalid token: Token is not valid yet"},
      {Token(&K1(), wrongType), "cannot unmarshal string into claim exp"},
      {Token(nullptr, Claims0(), {{"alg", "none"}}), "invalid token: unsigned tokens are not allowed"},
      {Token(nullptr, Claims0(), {{"alg", "HS256"}, {"kid", "k1"}}),
       "invalid token: unknown token signing algorithm 'HS256'"},
      {Token(nullptr, Claims0(), {{"alg", "XX1"}}), "signing method (alg) is unavailable"},
      {Token(&K1(), Claims0(), {{"alg", "RS256"}, {"kid", 7}}), "key id is not a text"},
      {Token(&K1(), {{"iss", "other"}, {"exp", kNow + 5}}), "invalid token: token issuer 'other' is not trusted"},
      {Token(&K1(), Claims0(), {{"alg", "RS256"}, {"kid", "zz"}}), "invalid token: rsa key zz not found in jwks [k1]"},
      {Token(&K2(), Claims0()), "invalid token: rsa: verification error"},
  };
  for (const auto& c : cases) {
    std::string got = f.Fail(c.token);
    EXPECT_NE(got.find(c.text), std::string::npos) << "got: " << got << "\nwant: " << c.text;
    EXPECT_EQ(got.rfind("invalid token: ", 0), 0u) << got;
  }
}

TEST(IdpTokenTest, ExpiryBoundaryIsTheWholeSecond) {
  Fixture f;
  std::string t = Token(&K1(), Claims0(kNow));
  EXPECT_EQ(f.Fail(t), "ok");
  f.now = kNow + 1;
  EXPECT_EQ(f.Fail(t), "invalid token: Authorization token expired");
}

TEST(IdpTokenTest, SignatureFailureWinsOverClaimsFailure) {
  Fixture f;
  EXPECT_EQ(f.Fail(Token(&K2(), Claims0(kNow - 100))), "invalid token: rsa: verification error");
  EXPECT_EQ(f.loader->fetches, 2) << "a mismatch empties the cache and fetches once more, never twice";
}

TEST(IdpTokenTest, RotatedKeyWithTheSameIdIsFetchedAgain) {
  Fixture f;
  EXPECT_EQ(f.Fail(Token(&K1(), Claims0())), "ok");
  f.loader->Set({Jwk(pki::Key::Ec(), "ec"), Jwk(K2(), "k1")});
  EXPECT_EQ(f.Fail(Token(&K2(), Claims0())), "ok");
  EXPECT_EQ(f.loader->fetches, 2);
  EXPECT_EQ(f.Fail(Token(&K2(), Claims0())), "ok");
  EXPECT_EQ(f.loader->fetches, 2);
}

// A forged signature under a known key id asks for the key set again, but the cached keys
// give way only to a set that arrived: with the issuer down they stay, and valid tokens pass.
TEST(IdpTokenTest, ForgedSignatureNeverEvictsGoodKeys) {
  Fixture f;
  const std::string valid = Token(&K1(), Claims0());
  const std::string forged = Token(&K2(), Claims0());  // kid k1, another key
  ASSERT_EQ(f.Fail(valid), "ok");
  f.loader->down = true;
  EXPECT_EQ(f.Fail(forged), "invalid token: rsa: verification error");
  EXPECT_EQ(f.loader->fetches, 2);
  EXPECT_EQ(f.Fail(valid), "ok");
  EXPECT_EQ(f.loader->fetches, 2) << "the good key is still cached";
  f.loader->down = false;
  EXPECT_EQ(f.Fail(valid), "ok");
}

// Within the least interval a mismatch or an unknown key id fetches nothing more.
TEST(IdpTokenTest, FetchesKeepTheLeastInterval) {
  const auto interval = std::chrono::milliseconds(600);
  Fixture f(interval);
  const std::string forged = Token(&K2(), Claims0());
  std::vector<std::string> unknown;
  for (int i = 0; i < 20; ++i)
    unknown.push_back(Token(&K1(), Claims0(), {{"alg", "RS256"}, {"kid", "k" + std::to_string(i + 2)}}));
  ASSERT_EQ(f.Fail(Token(&K1(), Claims0())), "ok");
  for (const auto& t : unknown) {
    EXPECT_EQ(f.Fail(forged), "invalid token: rsa: verification error");
    EXPECT_NE(f.Fail(t), "ok");
  }
  EXPECT_EQ(f.loader->fetches, 1);
  // After it, a rotated key is found again; a key id the new set lacks is remembered as unknown.
  std::this_thread::sleep_for(interval + std::chrono::milliseconds(50));
  f.loader->Set({Jwk(K2(), "k1")});
  EXPECT_EQ(f.Fail(forged), "ok");
  EXPECT_EQ(f.loader->fetches, 2);
  std::this_thread::sleep_for(interval + std::chrono::milliseconds(50));
  EXPECT_EQ(f.Fail(Token(&K2(), Claims0(), {{"alg", "RS256"}, {"kid", "gone"}})),
            "invalid token: rsa key gone not found in jwks [k1]");
  EXPECT_EQ(f.Fail(Token(&K2(), Claims0(), {{"alg", "RS256"}, {"kid", "gone"}})),
            "invalid token: rsa key gone not found in jwks (unknown key id)");
  EXPECT_EQ(f.loader->fetches, 3);
}

TEST(IdpTokenTest, EcKeysAndUndecodableKeysAreSkipped) {
  Fixture f;
  f.loader->Set({Jwk(pki::Key::Ec(), "k1"), json{{"kty", "RSA"}, {"kid", "k1"}, {"n", "!!"}, {"e", "AQAB"}},
                 Jwk(K1(), "k1"), json("junk")});
  EXPECT_EQ(f.Fail(Token(&K1(), Claims0())), "ok");
  Fixture g;
  g.loader->Set({Jwk(pki::Key::Ec(), "k1")});
  EXPECT_EQ(g.Fail(Token(&K1(), Claims0())), "invalid token: rsa key k1 not found in jwks [k1]");
}

TEST(IdpTokenTest, ClaimKeysMatchWithoutRegardToCase) {
  Fixture f;
  auto r = f.parser->Parse(Token(&K1(), {{"ISS", kIss}, {"Exp", kNow}, {"SUB", "x"}, {"unknown", {1, 2}}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Subject, "x");
}

TEST(IdpTokenTest, SegmentDecodingIsStrict) {
  EXPECT_EQ(*DecodeSegment("YWI"), "ab");
  EXPECT_EQ(*DecodeSegment("YWI="), "ab");
  EXPECT_FALSE(DecodeSegment("YWJ"));  // non-zero trailing bits
  EXPECT_FALSE(DecodeSegment("Y"));
  EXPECT_FALSE(DecodeSegment("YW=="));
  EXPECT_FALSE(DecodeSegment("YW+/"));
}

}  // namespace
}  // namespace sentrel::idp_token
