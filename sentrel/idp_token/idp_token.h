#pragma once
// Verification of the agent's access tokens: signed JSON Web Tokens (compact form) whose RSA
// signature is checked against the keys that each trusted issuer publishes as a key set. Keys
// are fetched on demand and cached per issuer and key id.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/httpx/httpx.h"
#include "sentrel/internal/errors/err.h"

namespace sentrel::idp_token {

struct AccessPolicy {
  std::string TenantID;                       // tid
  std::string ResourceServerID;               // rs
  std::string ResourceNamespace;              // rn
  std::string ResourcePath;                   // rp
  std::string Role;                           // role
  std::string TenantUUID;                     // tuid
  std::vector<std::string> AllowPermissions;  // allow
  std::vector<std::string> DenyPermissions;   // deny
};

struct Claims {
  std::string Uid;        // uid
  std::string Audience;   // aud
  int64_t ExpiresAt = 0;  // exp
  std::string Id;         // jti
  int64_t IssuedAt = 0;   // iat
  std::string Issuer;     // iss
  int64_t NotBefore = 0;  // nbf
  std::string Subject;    // sub
  std::vector<AccessPolicy> Scope;
  int64_t Version = 0;   // ver
  int64_t TOTPTime = 0;  // totp_time
  std::string SubType;   // sub_type
  std::string Origin;    // origin

  // exp must be present and not past (valid during the second it names); nbf when present.
  Err Valid(int64_t now) const;
};

using SharedClaims = std::shared_ptr<const Claims>;

struct TrustedIssuer {
  std::string Name;
  std::string Address;
};

// 2 means "no decision, go on"; every other value ends a scope walk.
using ScopeVerifyStatus = int;
constexpr ScopeVerifyStatus kNoDecision = 2;

class JwksLoader {
 public:
  virtual ~JwksLoader() = default;
  virtual Result<std::vector<nlohmann::json>> GetJwks() = 0;
};

// Reads the issuer's OpenID configuration, then the key set it names.
class StdJwksLoader : public JwksLoader {
 public:
  StdJwksLoader(std::shared_ptr<httpx::Client> http, std::string address)
      : http_(std::move(http)), address_(std::move(address)) {}
  Result<std::vector<nlohmann::json>> GetJwks() override;

 private:
  std::shared_ptr<httpx::Client> http_;
  std::string address_;
};

struct ParserConfig {
  std::vector<TrustedIssuer> TrustedIssuers;
  httpx::Duration Timeout{0};          // 0: 2 s
  httpx::Duration IdleConnTimeout{0};  // 0: 60 s
  std::shared_ptr<httpx::Transport> Transport;
  // Seconds since 1970; the system clock when absent.
  std::function<int64_t()> Now;
  // Least time between two key-set fetches of one issuer, for unknown key ids and for the
  // fetch after a signature mismatch alike: a flood of made-up tokens cannot turn into a flood
  // of fetches. A token that needs a fetch within it waits for the next one it allows.
  httpx::Duration MinFetchInterval = std::chrono::seconds(1);
};

class Parser {
 public:
  virtual ~Parser() = default;
  // A key id the cache lacks, or a signature its key does not match, is settled by a key set
  // fetched after the token came: the one in flight when it started after that, else the next
  // that the least interval allows. The waits are bounded.
  // The claims are shared and never change: a client that sends one token again and again
  // gets the same object each time.
  virtual Result<SharedClaims> Parse(std::string_view token) = 0;
  // As Parse for a token that came in at `arrived`: a key set fetched since then settles it, so
  // a token that waited in a queue waits for no further fetch.
  virtual Result<SharedClaims> ParseArrived(std::string_view token, std::chrono::steady_clock::time_point arrived) = 0;
  // As Parse, but never waits for the network: nullopt when the answer needs a key-set fetch
  // (or another's fetch in flight), so the caller can go on where a wait does no harm.
  virtual std::optional<Result<SharedClaims>> TryParse(std::string_view token) = 0;
  virtual void SetStdTrustedIssuer(const TrustedIssuer& issuer) = 0;
  virtual void SetTrustedIssuer(const std::string& name, std::shared_ptr<JwksLoader> loader) = 0;
  virtual void UnsetTrustedIssuer(const std::string& name) = 0;
};

Result<std::shared_ptr<Parser>> NewParser(ParserConfig cfg);

// What the verifier needs of a token's header.
struct TokenHeader {
  std::optional<std::string> alg;  // when "alg" is a text
  bool kidPresent = false;         // "kid" is there, of whatever kind
  std::optional<std::string> kid;  // when it is a text
};

// The unverified reading of a compact token: its header and its claims. Shared with the
// verifier and exposed for the fuzz target.
struct Unverified {
  TokenHeader header;
  Claims claims;
  std::string_view signingInput;  // "<header>.<payload>" inside the given text
  std::string signature;          // decoded
};
Result<Unverified> ParseUnverified(std::string_view token);

// The same reading as the verifier takes it: what a thread read last is shared, not copied.
struct UnverifiedShared {
  std::shared_ptr<const TokenHeader> header;
  SharedClaims claims;
  std::string_view signingInput;
  std::shared_ptr<const std::string> signature;
};
Result<UnverifiedShared> ParseUnverifiedShared(std::string_view token);

// Base64url without or with "=" fill.
Result<std::string> DecodeSegment(std::string_view seg);
// A JSON Web Key as an RSA public key; null when it is not one or does not decode.
std::shared_ptr<EVP_PKEY> RsaKeyFromJwk(const nlohmann::json& jwk);

}  // namespace sentrel::idp_token
