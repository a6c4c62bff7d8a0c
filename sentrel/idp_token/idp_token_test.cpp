#include "sentrel/idp_token/idp_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "sentrel/idp_token/fixture_test.h"
#include "sentrel/idp_token/testing/reference_reader.h"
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
    EXPECT_EQ((*r)->Subject, "u1");
    EXPECT_EQ((*r)->Version, 2);
    ASSERT_EQ((*r)->Scope.size(), 1u);
    EXPECT_EQ((*r)->Scope[0].ResourceNamespace, "monitoring");
    EXPECT_EQ((*r)->Scope[0].Role, "viewer");
    EXPECT_EQ((*r)->Scope[0].AllowPermissions, std::vector<std::string>{"a"});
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

// The same token comes with request after request: each reading gives that token's own claims
// and checks that token's own signature against its own signing input, whatever was read or
// hashed before it on the thread (also for an input of the same length).
TEST(IdpTokenTest, RepeatedTokensKeepTheirOwnClaimsAndSignatures) {
  Fixture f;
  json a = Claims0(), b = Claims0(), c = Claims0();
  a["sub"] = "alice";
  b["sub"] = "bob";
  c["sub"] = "carol";
  const std::string ta = Token(&K1(), a), tb = Token(&K1(), b), tc = Token(&K1(), c);
  const std::string input = ta.substr(0, ta.rfind('.') + 1);
  const std::string sigA = ta.substr(ta.rfind('.') + 1), sigB = tb.substr(tb.rfind('.') + 1),
                    sigC = tc.substr(tc.rfind('.') + 1);
  const std::string inputB = tb.substr(0, tb.rfind('.') + 1);
  ASSERT_EQ(ta.rfind('.'), tc.rfind('.'));
  // Claims handed out earlier stay as they were while the thread reads other tokens.
  std::vector<std::pair<std::string, SharedClaims>> seen;
  for (const std::string& t : {ta, tb, ta, ta, tb, tc, ta, tc, tc}) {
    auto r = f.parser->Parse(t);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Subject, t == ta ? "alice" : t == tb ? "bob" : "carol");
    seen.emplace_back(t, *r);
  }
  for (const auto& [t, claims] : seen) {
    EXPECT_EQ(claims->Subject, t == ta ? "alice" : t == tb ? "bob" : "carol");
    EXPECT_EQ(claims->Issuer, kIss);
    EXPECT_EQ(claims->ExpiresAt, kNow + 60);
  }
  struct Case {
    std::string token, want;
  } cases[] = {
      {input + sigB, "invalid token: rsa: verification error"},
      {input + sigC, "invalid token: rsa: verification error"},
      {input + "!!", "cannot read token signature"},
      {input, "invalid token: rsa: verification error"},
      {ta, "ok"},
      // The signature just read, under another token's input.
      {inputB + sigA, "invalid token: rsa: verification error"},
      {tb, "ok"},
      {input + sigB, "invalid token: rsa: verification error"},
      // A signature that does not decode, right after it was read in a good token, and again.
      {input + sigA + "!", "cannot read token signature"},
      {input + sigA + "!", "cannot read token signature"},
      {ta, "ok"},
  };
  for (const auto& c : cases) {
    std::string got = f.Fail(c.token);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.token << "\ngot: " << got;
  }
}

// Within the least interval a mismatch fetches nothing more; after it, a key rotated under
// the same id is found again.
TEST(IdpTokenTest, MismatchesKeepTheLeastInterval) {
  const auto interval = std::chrono::milliseconds(600);
  Fixture f(interval);
  const std::string forged = Token(&K2(), Claims0());
  ASSERT_EQ(f.Fail(Token(&K1(), Claims0())), "ok");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.Fail(forged), "invalid token: rsa: verification error");
  EXPECT_EQ(f.loader->fetches, 1);
  std::this_thread::sleep_for(interval + std::chrono::milliseconds(50));
  f.loader->Set({Jwk(K2(), "k1")});
  EXPECT_EQ(f.Fail(forged), "ok");
  EXPECT_EQ(f.loader->fetches, 2);
}

// Fetches keep the least interval, and a token that needs one waits for the next it allows
// instead of being refused: a key published right after a fetch, or after a forged token named
// its id, is found as soon as the interval is over; a key id nobody published is refused only
// by a key set fetched after the token came.
TEST(IdpTokenTest, AKeyTheCacheLacksWaitsForTheNextAllowedFetch) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(400);
  const auto slack = std::chrono::milliseconds(100);
  Fixture f(interval);
  auto kid = [](const std::string& k) { return json{{"alg", "RS256"}, {"kid", k}}; };
  struct Case {
    std::string what;
    std::vector<json> published;  // the issuer's set from now on
    std::string token;
    std::string want;
  } cases[] = {
      {"published right after a fetch", {Jwk(K1(), "k1"), Jwk(K2(), "k2")}, Token(&K2(), Claims0(), kid("k2")), "ok"},
      {"named before it is published",
       {Jwk(K1(), "k1"), Jwk(K2(), "k2")},
       Token(&K1(), Claims0(), kid("k3")),
       "invalid token: rsa key k3 not found in jwks [k1 k2]"},
      {"published after a token named it",
       {Jwk(K1(), "k1"), Jwk(K1(), "k3")},
       Token(&K1(), Claims0(), kid("k3")),
       "ok"},
  };
  ASSERT_EQ(f.Fail(Token(&K1(), Claims0())), "ok");
  ASSERT_EQ(f.loader->fetches, 1);
  int fetches = 1;
  for (const auto& c : cases) {
    f.loader->Set(c.published);
    EXPECT_EQ(f.Fail(c.token), c.want) << c.what;
    const auto answered = Clock::now();
    ASSERT_EQ(f.loader->fetches, ++fetches) << c.what << ": one fetch, after the interval";
    // Timed from the fetch before, so that a test thread stalled by a loaded machine between
    // the cases shortens nothing; the upper bound leaves room for such a stall.
    const auto last = f.loader->FetchedAt(fetches - 1);
    EXPECT_GE(f.loader->FetchedAt(fetches) - last, interval - slack) << c.what;
    EXPECT_LT(answered - last, interval + std::chrono::seconds(2)) << c.what;
  }
  // Once fetched, keys answer at once (the quickest of three: a stalled thread slows one).
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(f.Fail(Token(&K1(), Claims0(), kid("k3"))), "ok");
    quickest = std::min(quickest, Clock::now() - start);
  }
  EXPECT_LT(quickest, slack);
  EXPECT_EQ(f.loader->fetches, fetches);
}

// A token that waited in a queue is settled by a key set fetched since it came: it waits for
// no further fetch. One that comes after that fetch began is looked for in the next.
TEST(IdpTokenTest, AKeySetFetchedSinceATokenCameSettlesIt) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(400);
  Fixture f(interval);
  ASSERT_EQ(f.Fail(Token(&K1(), Claims0())), "ok");
  const std::string unknown = Token(&K1(), Claims0(), {{"alg", "RS256"}, {"kid", "nobody"}});
  const auto queued = Clock::now();
  EXPECT_EQ(f.Fail(unknown), "invalid token: rsa key nobody not found in jwks [k1]");
  ASSERT_EQ(f.loader->fetches, 2);
  // The quickest of three: a thread stalled by a loaded machine slows one, a wait every one.
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto settled = f.parser->ParseArrived(unknown, queued);
    quickest = std::min(quickest, Clock::now() - start);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().Text(), "invalid token: rsa key nobody not found in jwks [k1]");
  }
  EXPECT_LT(quickest, interval / 2) << "settled by the fetch made while it waited";
  EXPECT_EQ(f.loader->fetches, 2);
  // Published now: a token that comes now is looked for in the next key set.
  f.loader->Set({Jwk(K1(), "k1"), Jwk(K1(), "nobody")});
  auto r = f.parser->ParseArrived(unknown, Clock::now());
  EXPECT_TRUE(r) << r.error().Text();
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
  EXPECT_EQ((*r)->Subject, "x");
}

TEST(IdpTokenTest, SegmentDecodingIsStrict) {
  EXPECT_EQ(*DecodeSegment("YWI"), "ab");
  EXPECT_EQ(*DecodeSegment("YWI="), "ab");
  EXPECT_FALSE(DecodeSegment("YWJ"));  // non-zero trailing bits
  EXPECT_FALSE(DecodeSegment("Y"));
  EXPECT_FALSE(DecodeSegment("YW=="));
  EXPECT_FALSE(DecodeSegment("YW+/"));
}

// The tree-less reader against the document-tree reader, on texts chosen where a JSON reader
// goes wrong: duplicate and case-folded keys, escapes in keys and values, numbers at the edges
// of their range, nesting, bad UTF-8, what may surround a document, and wanted keys at every
// level the reader follows (claims, policies, permission lists) and below them.
TEST(IdpTokenTest, InPlaceReaderAgreesWithTheTreeReader) {
  const std::string header = R"({"alg":"RS256","kid":"k1"})";
  const std::string claims[] = {
      R"({"iss":"a","exp":5,"sub":"s","scope":[{"tid":"t","rn":"monitoring","role":"viewer","allow":["x",null]}]})",
      R"({"ISS":"a","Iss":"b","iss":"c"})",
      R"({"ISS":"a","Iss":"b"})",
      R"({"iSS":"a","Iss":"b","iSS":"z"})",
      R"({"iss":"a","iss":"b"})",
      R"({"iss":1,"iss":"b"})",
      R"({"\u0069ss":"\u00e9\ud83d\ude00\n\"\\\/","s\u0075b":"x"})",
      R"({"exp":9223372036854775807,"iat":-9223372036854775808,"nbf":0,"ver":-0})",
      R"({"exp":9223372036854775808})",
      R"({"exp":18446744073709551615})",
      R"({"exp":18446744073709551616})",
      R"({"exp":-9223372036854775809})",
      R"({"exp":1.0})",
      R"({"exp":1e3})",
      R"({"exp":1e309})",
      R"({"exp":-1.5E+400})",
      R"({"exp":1e-400})",
      "{\"exp\":" + std::string(320, '9') + "}",
      R"({"exp":"5"})",
      R"({"exp":true})",
      R"({"exp":null,"iss":null,"scope":null})",
      R"({"scope":{}})",
      R"({"scope":[null,{"role":"admin","ROLE":"x"},{"rn":5}]})",
      R"({"scope":[1]})",
      R"({"scope":[{"allow":"x"}]})",
      R"({"scope":[{"deny":[1]}]})",
      R"({"other":[[[[{"a":[{}]}]]]],"iss":"a"})",
      R"({"scope":[{"rn":"a"}],"scope":[{"rn":"b"}]})",
      R"({"scope":[{"rn":"a"}],"scope":5})",
      R"({"SCOPE":[{"rn":"a"}],"Scope":[{"rn":"b"}],"SCOPE":null})",
      R"({"Scope":[{"rn":"b"}],"scope":[1],"sCOPE":[{"rn":"c"}]})",
      R"({"scope":[{"rn":"a"},[{"rn":"b"}],{"rn":"c"}]})",
      R"({"scope":[{"rn":"a"},{"rn":{"x":[1]}},{"rn":[]}]})",
      R"({"scope":[{"rn":"a","x":{"rn":"b","allow":["z"]},"allow":["y",null],"ALLOW":[1]}]})",
      R"({"scope":[{"allow":["a"],"allow":["b"],"Deny":[["x"]],"deny":[{"d":1},"e"]}]})",
      R"({"scope":[{"Allow":["a"],"aLLOW":["b",["c"],"d"]}]})",
      R"({"scope":[{"allow":["a",[1,{"b":"c"}],"d"]}],"iss":"i"})",
      R"({"iss":{"iss":"x"},"exp":[5],"sub":"s"})",
      R"({"x":{"scope":[{"rn":"a"}],"exp":1},"uid":"u"})",
      R"({"scope":[],"iss":"a","scope":[null,null]})",
      R"({"iss":"a",})",
      R"({"iss":"a"}x)",
      " \t\r\n{\"iss\" : \"a\" }\n ",
      "\xEF\xBB\xBF{\"iss\":\"a\"}",
      "\xEF\xBB{\"iss\":\"a\"}",
      "{\"iss\":\"\xC3\x28\"}",
      "{\"iss\":\"\xED\xA0\x80\"}",
      "{\"iss\":\"\xF4\x90\x80\x80\"}",
      "{\"iss\":\"\xE2\x82\xAC\"}",
      "{\"iss\":\"a\tb\"}",
      R"({"iss":"\ud800"})",
      R"({"iss":"\udc00"})",
      R"({"iss":"\ud800\u0041"})",
      R"({"iss":"\x"})",
      R"({"exp":01})",
      R"({"exp":-})",
      R"({"exp":1.})",
      R"({"exp":.5})",
      R"({"a":tru})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a" 1})",
      R"({1:2})",
      "null",
      "[]",
      "\"text\"",
      "12",
      "",
      "   ",
      "{",
      "{\"a\":\"\\u0000\",\"i\\u0000s\":\"x\"}",
      std::string("{\"iss\":\"a\"} \0junk", 17),
      std::string("\0{}", 3),
  };
  const char* headers[] = {
      R"({"alg":"RS256"})",
      R"({"alg":"RS256","kid":null})",
      R"({"alg":"RS256","kid":7})",
      R"({"ALG":"RS256"})",
      R"({"alg":1,"alg":"RS384"})",
      R"(["alg"])",
      R"({"alg":"RS256","kid":"a","kid":"b"})",
      R"({"x":{"alg":"RS512","kid":"z"},"alg":"RS256"})",
      R"({"alg":["RS256"],"kid":{"a":1}})",
      "{",
  };
  auto token = [](std::string_view h, std::string_view c) {
    return reference::EncodeSegment(h) + "." + reference::EncodeSegment(c) + ".c2ln";
  };
  auto check = [](const std::string& t) {
    EXPECT_EQ(reference::Compare(ParseUnverified(t), reference::ParseUnverified(t)), "") << t;
  };
  for (const auto& c : claims) check(token(header, c));
  for (const char* h : headers) check(token(h, "{}"));
  // Deep nesting is followed without recursion.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  check(token(header, deep));
  check(token(header, deep.substr(0, deep.size() - 2)));
  // The claims that the tree reader read with a wrapped sign are refused now.
  auto big = ParseUnverified(token(header, R"({"nbf":18446744073709551615})"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "json: cannot unmarshal number into claim nbf");
}

TEST(IdpTokenTest, SegmentDecodingReportsTheFirstBadByte) {
  for (std::string_view seg : {"YWJj!GVm", "YW!j", "Y!I", "YWJjZ=Vm", "YWJjZGVm!A"}) {
    auto r = DecodeSegment(seg);
    ASSERT_FALSE(r) << seg;
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(seg.find_first_of("!="))) << seg;
  }
  EXPECT_EQ(*DecodeSegment("YWJjZGVmZw"), "abcdefg");
  EXPECT_EQ(*DecodeSegment(""), "");
}

}  // namespace
}  // namespace sentrel::idp_token
