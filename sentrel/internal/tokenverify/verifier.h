#pragma once
// What the token check asks of the agent client: verify the bearer token of a request and walk
// its scope entries through a callback.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "sentrel/internal/errors/err.h"

namespace sentrel::tokenverify {

// Result of a scope callback and of VerifyToken: 2 means "no decision, next entry"; any other
// value ends the walk. 0 when no entry decided.
using ScopeVerifyStatus = int;
inline constexpr ScopeVerifyStatus kScopeNoDecision = 2;
inline constexpr ScopeVerifyStatus kScopeGranted = 1;
inline constexpr ScopeVerifyStatus kScopeNone = 0;

using ScopeCallback = std::function<ScopeVerifyStatus(std::string_view tenantID, std::string_view resourceNamespace,
                                                      std::string_view resourcePath, std::string_view role)>;

class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // authorization: the header's first value (a leading "Bearer " or "bearer " is removed).
  // Fails when the token cannot be verified. The callback may be empty.
  virtual Result<ScopeVerifyStatus> VerifyToken(std::string_view authorization, const ScopeCallback& cb) = 0;
  // As VerifyToken for a request that came in at `arrived` and waited since: what the issuer
  // published after that time is enough to settle it.
  virtual Result<ScopeVerifyStatus> VerifyTokenArrived(std::string_view authorization, const ScopeCallback& cb,
                                                       std::chrono::steady_clock::time_point arrived) {
    (void)arrived;
    return VerifyToken(authorization, cb);
  }
  // As VerifyToken, but without waiting on the network: nullopt when the answer needs the
  // issuer's key set first (then VerifyToken, called where a wait harms nobody, gives it).
  virtual std::optional<Result<ScopeVerifyStatus>> TryVerifyToken(std::string_view authorization,
                                                                  const ScopeCallback& cb) {
    return VerifyToken(authorization, cb);
  }
};

}  // namespace sentrel::tokenverify
