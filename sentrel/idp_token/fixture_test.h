/*
 * Sets up a parser whose clock, issuer and key set the test controls. Fixture publishes K1 as "k1"
 * through a MemLoader trusted under kIss, and Token and Claims0 mint tokens that fit this by
 * default. Tests then move now, replace the keys, or set down and during to steer what a later
 * fetch meets.
 */
#pragma once
// Keys, a key-set loader in memory and token minting shared by the verifier's tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "sentrel/idp_token/idp_token.h"
#include "testpeers/pki/pki.h"

namespace sentrel::idp_token {
namespace testing_fixture {

using nlohmann::json;
namespace pki = testpeers::pki;

constexpr int64_t kNow = 1'800'000'000;
const std::string kIss = "https://idp.local";

// Made on first use and kept for the whole process, so the tests pay for generating the key pair
// once.
inline const pki::Key& K1() {
  static pki::Key k = pki::Key::Rsa(2048);
  return k;
}
inline const pki::Key& K2() {
  static pki::Key k = pki::Key::Rsa(2048);
  return k;
}

inline json Jwk(const pki::Key& k, std::string kid) {
  if (!k.IsRsa()) return {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid}, {"x", k.JwkX()}, {"y", k.JwkY()}};
  return {{"kty", "RSA"}, {"kid", kid}, {"n", k.JwkN()}, {"e", k.JwkE()}, {"alg", "RS256"}};
}

struct MemLoader : JwksLoader {
  std::mutex mu;
  std::vector<json> keys;
  std::atomic<int> fetches{0};
  std::vector<std::chrono::steady_clock::time_point> fetched;  // when each fetch came, under mu
  std::atomic<bool> down{false};                               // the issuer cannot be reached
  std::function<void()> during;
  // The time is stored before the count rises, so once fetches shows n, FetchedAt(n) has its
  // entry. The hook runs without mu held, so it may block or call Set, and keys set there are
  // returned by this same fetch.
  Result<std::vector<json>> GetJwks() override {
    {
      std::lock_guard lk(mu);
      fetched.push_back(std::chrono::steady_clock::now());
    }
    ++fetches;
    if (during) during();
    if (down) return Err::New("connection refused");
    std::lock_guard lk(mu);
    return keys;
  }
  void Set(std::vector<json> k) {
    std::lock_guard lk(mu);
    keys = std::move(k);
  }
  std::chrono::steady_clock::time_point FetchedAt(int n) {  // of the n-th fetch, from 1
    std::lock_guard lk(mu);
    return fetched.at(static_cast<std::size_t>(n - 1));
  }
};

// The default kid is "k1" whichever key signs, so a token signed with K2 names K1's id and fails
// against K1.
inline std::string Token(const pki::Key* key, json claims, json header = {{"alg", "RS256"}, {"kid", "k1"}}) {
  return pki::SignJwt(header.dump(), claims.dump(), header.value("alg", ""), key);
}

inline json Claims0(int64_t exp = kNow + 60) { return {{"iss", kIss}, {"exp", exp}, {"sub", "u1"}}; }

struct Fixture {
  std::shared_ptr<MemLoader> loader = std::make_shared<MemLoader>();
  int64_t now = kNow;
  std::shared_ptr<Parser> parser;
  // interval: the least time between key-set fetches (none unless a test is about it).
  explicit Fixture(httpx::Duration interval = httpx::Duration(0), httpx::Duration timeout = httpx::Duration(0)) {
    ParserConfig cfg;
    // Captures this, so the Fixture must stay where it was built: the parser of a copy would still
    // read the first one's now.
    cfg.Now = [this] { return now; };
    cfg.MinFetchInterval = interval;
    cfg.Timeout = timeout;
    parser = *NewParser(cfg);
    loader->Set({Jwk(K1(), "k1")});
    parser->SetTrustedIssuer(kIss, loader);
  }
  std::string Fail(const std::string& token) {
    auto r = parser->Parse(token);
    return r ? std::string("ok") : r.error().Text();
  }
};

}  // namespace testing_fixture
}  // namespace sentrel::idp_token
