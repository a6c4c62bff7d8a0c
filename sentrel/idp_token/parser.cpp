// The token verifier: trusted issuers, their key loaders, the key cache, and the checks.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>

#include "sentrel/idp_token/idp_token.h"
#include "sentrel/idp_token/rsa_check.h"

namespace sentrel::idp_token {
namespace {

using nlohmann::json;
using PKey = std::shared_ptr<EVP_PKEY>;

// The digests of RS256, RS384 and RS512, fetched from the provider store once: an implicit
// fetch on every use costs a good part of a verification. They stay for the life of the
// process, as the per-thread digest contexts that use them may outlive any static object.
struct Digests {
  EVP_MD* md[3];
  Digests()
      : md{EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
           EVP_MD_fetch(nullptr, "SHA512", nullptr)} {}
};
const Digests& TheDigests() {
  static const Digests* d = new Digests;
  return *d;
}

int AlgIndex(const EVP_MD* md) { return md == EVP_sha256() ? kSha256 : md == EVP_sha384() ? kSha384 : kSha512; }

using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A cached key with its prepared public-key check, and for a key that check does not take,
// verification contexts set up for PKCS #1 v1.5 and one digest each and then used again and
// again: setting a context up costs more than a quarter of a verification. A context serves
// one verification at a time; idle ones wait in the pool of their algorithm.
struct CachedKey {
  PKey key;
  std::unique_ptr<RsaPublicCheck> check;
  mutable std::mutex mu;
  mutable std::vector<PKeyCtx> idle[3];  // RS256, RS384, RS512
  static constexpr std::size_t kIdleKept = 16;

  PKeyCtx Take(int alg) const {
    {
      std::lock_guard lk(mu);
      if (!idle[alg].empty()) {
        PKeyCtx c = std::move(idle[alg].back());
        idle[alg].pop_back();
        return c;
      }
    }
    PKeyCtx c(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!c || EVP_PKEY_verify_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(c.get(), TheDigests().md[alg]) != 1) {
      ERR_clear_error();
      return PKeyCtx(nullptr, EVP_PKEY_CTX_free);
    }
    return c;
  }
  void Give(int alg, PKeyCtx c) const {
    std::lock_guard lk(mu);
    if (idle[alg].size() < kIdleKept) idle[alg].push_back(std::move(c));
  }
};
using KeyPtr = std::shared_ptr<const CachedKey>;

KeyPtr MakeCachedKey(PKey key) {
  auto k = std::make_shared<CachedKey>();
  k->check = RsaPublicCheck::From(key.get());
  k->key = std::move(key);
  return k;
}

// The digest of the signing input, in a context kept per thread. A client sends one token with
// every request: the digest of the last input hashed on this thread is kept beside that input's
// bytes, and an input equal to them byte for byte takes it without hashing again. The
// signature is still checked against it every time.
bool Digest(int alg, std::string_view input, unsigned char* out, unsigned int& len) {
  struct LastDigest {
    int alg = -1;
    std::string input;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
  };
  thread_local LastDigest last;
  if (last.alg == alg && last.input == input) {
    std::memcpy(out, last.md, last.len);
    len = last.len;
    return true;
  }
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = TheDigests().md[alg];
  if (!ctx || !md || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    last.alg = -1;
    return false;
  }
  // As the reader keeps the claims of inputs up to this size, and no more.
  constexpr std::size_t kKeptAtMost = 16 * 1024;
  if (input.size() <= kKeptAtMost) {
    last.alg = alg;
    last.input.assign(input);
    std::memcpy(last.md, out, len);
    last.len = len;
  } else {
    last.alg = -1;
  }
  return true;
}

const std::set<std::string, std::less<>> kKnownAlgs = {"none",  "HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
                                                       "ES256", "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA"};

const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// The text the retry rule of Parse recognises as a signature mismatch.
constexpr std::string_view kVerificationError = "rsa: verification error";

Err VerifyRsa(const EVP_MD* md, const CachedKey& key, std::string_view input, const std::string& sig) {
  const int alg = AlgIndex(md);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = false;
  if (Digest(alg, input, digest, len)) {
    if (key.check) {
      ok = key.check->Verify(alg, digest, len, sig);
    } else if (PKeyCtx ctx = key.Take(alg)) {
      ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, len) == 1;
      // A context that saw a failure is not trusted again; failures are rare enough to pay
      // for a new one.
      if (ok) key.Give(alg, std::move(ctx));
    }
  }
  // Emptying the queue walks all of its entries: a check that left none skips it.
  if (!ok || ERR_peek_error() != 0) ERR_clear_error();
  return ok ? Err() : Err::New(std::string(kVerificationError));
}

Result<json> FetchJSON(httpx::Client& http, const std::string& url, std::string_view what) {
  auto u = httpx::Url::Parse(url);
  if (!u) return Errorf("cannot fetch {} from '{}', error: {}", what, url, u.error().Text());
  httpx::Request req = httpx::NewRequest("GET", *u);
  auto resp = http.Do(req);
  if (!resp) return Errorf("cannot fetch {} from '{}', error: {}", what, url, resp.error().Text());
  auto body = httpx::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end; the read's own error is what counts
  if (!body) return Errorf("cannot read {} from '{}', error: {}", what, url, body.error().Text());
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Errorf("cannot unmarshal {} from '{}', error: invalid JSON", what, url);
  return j;
}

class TokenParser final : public Parser {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TokenParser(ParserConfig cfg) : now_(std::move(cfg.Now)), minInterval_(cfg.MinFetchInterval) {
    auto timeout = cfg.Timeout.count() > 0 ? cfg.Timeout : std::chrono::seconds(2);
    auto idle = cfg.IdleConnTimeout.count() > 0 ? cfg.IdleConnTimeout : std::chrono::seconds(60);
    // A waiter gives up a little after the fetch itself would have timed out.
    fetchWait_ = timeout + std::chrono::seconds(1);
    auto transport = cfg.Transport;
    if (!transport) {
      httpx::TransportConfigEx t;
      t.IdleConnTimeout = idle;
      t.TLSClientConfig = std::make_shared<httpx::TLSConfig>();
      transport = httpx::NewTransportEx(t);
    }
    http_ = std::make_shared<httpx::Client>(transport, timeout);
    for (const auto& i : cfg.TrustedIssuers) loaders_[i.Name] = std::make_shared<StdJwksLoader>(http_, i.Address);
  }

  Result<SharedClaims> Parse(std::string_view token) override { return *Run(token, Clock::now(), true); }

  Result<SharedClaims> ParseArrived(std::string_view token, Clock::time_point arrived) override {
    return *Run(token, std::min(arrived, Clock::now()), true);
  }

  std::optional<Result<SharedClaims>> TryParse(std::string_view token) override {
    return Run(token, Clock::now(), false);
  }

  void SetStdTrustedIssuer(const TrustedIssuer& i) override {
    std::lock_guard lk(mx_);
    loaders_[i.Name] = std::make_shared<StdJwksLoader>(http_, i.Address);
  }
  void SetTrustedIssuer(const std::string& name, std::shared_ptr<JwksLoader> loader) override {
    std::lock_guard lk(mx_);
    loaders_[name] = std::move(loader);
  }
  void UnsetTrustedIssuer(const std::string& name) override {
    std::lock_guard lk(mx_);
    loaders_.erase(name);
  }

 private:
  // One key-set fetch that every concurrent miss of the same issuer waits for.
  struct Fetch {
    Clock::time_point started;
    bool done = false;
    Err err;
    std::vector<std::string> kids;
  };
  struct IssuerState {
    std::shared_ptr<Fetch> inFlight;
    std::shared_ptr<const Fetch> last;  // the latest that ended
    Clock::time_point lastEnded;
  };
  // What waiting for a key set came to.
  enum class Wait { kSettled, kWould, kTimedOut };

  int64_t Now() const {
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // since: when the token came in. Only a key set fetched at or after it can tell that a key id
  // is unknown or that a key was replaced; there is no other memory of misses, so nothing the
  // cache lacked is refused past a fetch that found it. mayFetch false: nullopt where Parse
  // would fetch or wait.
  std::optional<Result<SharedClaims>> Run(std::string_view token, Clock::time_point since, bool mayFetch) {
    if (token.size() >= 7 && (token.substr(0, 7) == "Bearer " || token.substr(0, 7) == "bearer "))
      token.remove_prefix(7);
    SharedClaims claims;
    bool would = false;
    Err e = Verify(token, claims, since, mayFetch, would);
    if (would) return std::nullopt;
    if (!e) return Result<SharedClaims>(std::move(claims));
    if (e.Text().find(kVerificationError) != std::string::npos) {
      // The issuer may have rotated a key but kept its id: fetch its key set once more. The
      // cached keys are replaced only by a set that arrived, so a forged signature while the
      // issuer is unreachable evicts nothing, and the fetch keeps to the least interval.
      std::string issuer = claims ? claims->Issuer : std::string();
      bool again = Refetch(issuer, mayFetch, would);
      if (would) return std::nullopt;
      if (again) {
        claims.reset();
        e = Verify(token, claims, since, mayFetch, would);
        if (would) return std::nullopt;
        if (!e) return Result<SharedClaims>(std::move(claims));
      }
    }
    return Result<SharedClaims>(Wrapf(e, "invalid token"));
  }

  // claims: set once the token's claims were read, whatever the outcome.
  Err Verify(std::string_view token, SharedClaims& claims, Clock::time_point since, bool mayFetch, bool& would) {
    auto u = ParseUnverifiedShared(token);
    if (!u) return u.error();
    const auto& alg = u->header->alg;
    if (!alg || !kKnownAlgs.count(*alg)) return Err::New("signing method (alg) is unavailable");
    const std::string& name = *alg;
    if (name == "none") return Err::New("unsigned tokens are not allowed");
    const EVP_MD* md = DigestOf(name);
    if (!md) return Errorf("unknown token signing algorithm '{}'", name);
    if (u->header->kidPresent && !u->header->kid) return Err::New("token key id is not a text");
    static const std::string kNoKid;
    const std::string& kid = u->header->kid ? *u->header->kid : kNoKid;
    claims = std::move(u->claims);
    auto key = Lookup(claims->Issuer, kid, since, mayFetch, would);
    if (would) return {};
    if (!key) return key.error();
    Err invalid = claims->Valid(Now());
    Err sig = VerifyRsa(md, **key, u->signingInput, *u->signature);
    if (sig) return sig;
    return invalid;
  }

  Result<KeyPtr> Lookup(const std::string& issuer, const std::string& kid, Clock::time_point since, bool mayFetch,
                        bool& would) {
    std::unique_lock lk(mx_);
    auto l = loaders_.find(issuer);
    if (l == loaders_.end()) return Errorf("token issuer '{}' is not trusted", issuer);
    // The bound of the waits starts with the first of them: a key the cache holds needs no clock.
    std::optional<Clock::time_point> deadline;
    for (;;) {
      if (auto k = keys_.find(KeyName(issuer, kid)); k != keys_.end()) return k->second;
      IssuerState& st = issuers_[issuer];
      if (st.last && st.last->started >= since) return NotFound(kid, *st.last);
      if (!deadline) deadline = Clock::now() + WaitBound();
      switch (AwaitFetch(issuer, since, mayFetch, *deadline, lk)) {
        case Wait::kWould:
          would = true;
          return Err();
        case Wait::kTimedOut:
          return Errorf("rsa key {} not found: key set fetch still running", kid);
        case Wait::kSettled:
          break;
      }
    }
  }

  // After a signature mismatch: true when a fresh set was fetched (or another's fetch ended)
  // and the token is worth a second look. Within the least interval the mismatch stands.
  bool Refetch(const std::string& issuer, bool mayFetch, bool& would) {
    std::unique_lock lk(mx_);
    auto l = loaders_.find(issuer);
    if (l == loaders_.end()) return false;
    IssuerState& st = issuers_[issuer];
    std::shared_ptr<Fetch> fetch = st.inFlight;
    if (!fetch) {
      if (st.last && Clock::now() - st.lastEnded < minInterval_) return false;
      if (!mayFetch) {
        would = true;
        return false;
      }
      fetch = RunFetch(issuer, l->second, lk);
    } else {
      if (!mayFetch) {
        would = true;
        return false;
      }
      if (!cv_.wait_for(lk, fetchWait_, [&] { return fetch->done; })) return false;
    }
    return !fetch->err;
  }

  // The longest a token waits for key sets: the rest of the least interval, a fetch that was
  // already running when it came, and the one it waits for.
  httpx::Duration WaitBound() const {
    return std::chrono::duration_cast<httpx::Duration>(minInterval_) + 2 * fetchWait_;
  }

  // Under lk: moves on towards a key set fetched at or after `since`: waits for the fetch in
  // flight, or for the end of the least interval, or fetches. kSettled each time one of them
  // ended; the caller looks again.
  Wait AwaitFetch(const std::string& issuer, Clock::time_point since, bool mayFetch, Clock::time_point deadline,
                  std::unique_lock<std::mutex>& lk) {
    if (!mayFetch) return Wait::kWould;
    IssuerState& st = issuers_[issuer];
    if (std::shared_ptr<Fetch> f = st.inFlight) {
      if (!cv_.wait_until(lk, std::min(deadline, Clock::now() + fetchWait_), [&] { return f->done; }))
        return Wait::kTimedOut;
      return Wait::kSettled;
    }
    const auto allowed = st.last ? st.lastEnded + minInterval_ : Clock::time_point::min();
    if (Clock::now() < allowed) {
      // Whoever wakes first fetches; the others find its fetch in flight.
      if (allowed > deadline) return Wait::kTimedOut;
      cv_.wait_until(lk, allowed, [&] {
        const IssuerState& s = issuers_[issuer];
        return s.inFlight != nullptr || (s.last && s.last->started >= since);
      });
      return Wait::kSettled;
    }
    auto l = loaders_.find(issuer);
    if (l == loaders_.end()) return Wait::kTimedOut;
    (void)RunFetch(issuer, l->second, lk);  // its outcome is the issuer's last fetch
    return Wait::kSettled;
  }

  // Under lk (released during the fetch): fetches the issuer's set and, only when it came,
  // puts it in place of the cached keys.
  std::shared_ptr<Fetch> RunFetch(const std::string& issuer, std::shared_ptr<JwksLoader> loader,
                                  std::unique_lock<std::mutex>& lk) {
    auto fetch = std::make_shared<Fetch>();
    fetch->started = Clock::now();
    issuers_[issuer].inFlight = fetch;
    lk.unlock();
    Result<std::vector<json>> set = Err::New("key set fetch failed");
    try {
      set = loader->GetJwks();
    } catch (const std::exception& e) {
      set = Err::New(std::string("key set fetch failed: ") + e.what());
    }
    lk.lock();
    IssuerState& st = issuers_[issuer];
    if (!set) {
      fetch->err = set.error();
    } else {
      Refill(issuer, *set);
      for (const auto& k : *set) {
        auto it = k.is_object() ? k.find("kid") : k.end();
        fetch->kids.push_back(it != k.end() && it->is_string() ? it->get<std::string>() : "");
      }
    }
    st.last = fetch;
    st.lastEnded = Clock::now();
    st.inFlight.reset();
    fetch->done = true;
    cv_.notify_all();
    return fetch;
  }

  // A key id that a set fetched since the token came lacks; or that fetch's failure.
  static Result<KeyPtr> NotFound(const std::string& kid, const Fetch& f) {
    if (f.err) return f.err;
    std::string list;
    for (const auto& k : f.kids) list += (list.empty() ? "" : " ") + k;
    return Errorf("rsa key {} not found in jwks [{}]", kid, list);
  }

  // Under mx_.
  void Refill(const std::string& issuer, const std::vector<json>& set) {
    for (auto it = keys_.lower_bound({issuer, std::string()}); it != keys_.end() && it->first.first == issuer;)
      it = keys_.erase(it);
    for (const auto& jwk : set) {
      PKey k = RsaKeyFromJwk(jwk);
      if (!k) continue;
      auto kid = jwk.find("kid");
      keys_[{issuer, kid != jwk.end() && kid->is_string() ? kid->get<std::string>() : ""}] =
          MakeCachedKey(std::move(k));
    }
  }

  std::function<int64_t()> now_;
  httpx::Duration minInterval_;
  httpx::Duration fetchWait_{0};
  std::shared_ptr<httpx::Client> http_;
  std::mutex mx_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<JwksLoader>> loaders_;
  // Issuer and key id; looked up by views, so a request copies neither.
  using KeyName = std::pair<std::string_view, std::string_view>;
  struct KeyNameLess {
    using is_transparent = void;
    static KeyName View(const KeyName& k) { return k; }
    static KeyName View(const std::pair<std::string, std::string>& k) { return {k.first, k.second}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return View(a) < View(b);
    }
  };
  std::map<std::pair<std::string, std::string>, KeyPtr, KeyNameLess> keys_;
  std::map<std::string, IssuerState> issuers_;
};

}  // namespace

std::shared_ptr<EVP_PKEY> RsaKeyFromJwk(const json& jwk) {
  if (!jwk.is_object()) return nullptr;
  auto kty = jwk.find("kty"), n = jwk.find("n"), e = jwk.find("e");
  if (kty == jwk.end() || !kty->is_string() || *kty != "RSA") return nullptr;
  if (n == jwk.end() || e == jwk.end() || !n->is_string() || !e->is_string()) return nullptr;
  auto nb = DecodeSegment(n->get<std::string>()), eb = DecodeSegment(e->get<std::string>());
  if (!nb || !eb || nb->empty() || eb->empty() || eb->size() > 8) return nullptr;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()), static_cast<int>(nb->size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()), static_cast<int>(eb->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (bn && be && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(bn);
  BN_free(be);
  ERR_clear_error();
  if (!key) return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

Result<std::vector<json>> StdJwksLoader::GetJwks() {
  std::string conf_url = address_ + "/.well-known/openid-configuration";
  auto conf = FetchJSON(*http_, conf_url, "openid configuration");
  if (!conf) return conf.error();
  std::string jwks_uri;
  if (conf->is_object()) {
    auto it = conf->find("jwks_uri");
    if (it != conf->end() && !it->is_null()) {
      if (!it->is_string())
        return Errorf("cannot unmarshal openid configuration from '{}', error: jwks_uri is not a text", conf_url);
      jwks_uri = it->get<std::string>();
    }
  } else if (!conf->is_null()) {
    return Errorf("cannot unmarshal openid configuration from '{}', error: not an object", conf_url);
  }
  auto set = FetchJSON(*http_, jwks_uri, "public keys");
  if (!set) return set.error();
  std::vector<json> keys;
  if (set->is_object()) {
    auto it = set->find("keys");
    if (it != set->end() && !it->is_null()) {
      if (!it->is_array()) return Errorf("cannot unmarshal public keys from '{}', error: keys is not a list", jwks_uri);
      keys.assign(it->begin(), it->end());
    }
  } else if (!set->is_null()) {
    return Errorf("cannot unmarshal public keys from '{}', error: not an object", jwks_uri);
  }
  return keys;
}

Result<std::shared_ptr<Parser>> NewParser(ParserConfig cfg) {
  return std::shared_ptr<Parser>(std::make_shared<TokenParser>(std::move(cfg)));
}

}  // namespace sentrel::idp_token
