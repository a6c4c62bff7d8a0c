#pragma once
// Checking an agent token: decoding, picking the key from the agent's key set, signature,
// algorithm and times, and the walk of its scope through the caller's callback.
//
// Our own small verifier on OpenSSL and picojson: it does exactly the checks the agent's
// tokens need (one RSA algorithm with SHA-256, exp/iat/nbf with no leeway) and nothing more.

#include <cstdint>
#include <memory>
#include <string>

#include "tessel_client/json.h"

namespace tessel {

class JexConnection;

// Non-zero grants access for that scope entry. Texts are zero-terminated UTF-8.
using ScopeCallback = uint8_t (*)(const char* tenant_id, const char* resource_namespace, const char* resource_path,
                                  const char* role, void* user);

struct DecodedToken {
  picojson::value header;    // an object
  picojson::value payload;   // an object
  std::string signingInput;  // the header and payload parts as sent, with their dot
  std::string signature;     // raw bytes
};

struct PublicKey {
  std::string kty;
  std::string n;  // base64url
  std::string e;  // base64url
  std::string alg = "RS256";
};

// Throws std::invalid_argument for anything that is not three base64url parts with JSON
// objects for header and payload.
DecodedToken DecodeToken(const std::string& token);
// The header's "kid", empty when it has none.
std::string KeyIdOf(const DecodedToken& token);
PublicKey GetKey(const std::string& key_set, const std::string& key_id);
picojson::value FindKeyByKid(const picojson::array& keys, const std::string& key_id);
void ValidateToken(const DecodedToken& token, const PublicKey& key);
void VerifyToken(const DecodedToken& token, ScopeCallback callback, void* user);

// The agent client's token check over a connection: the key set from /idp/keys (with the
// caller's bearer token), then the three steps; the scope walk only with a callback.
void VerifyAuthToken(JexConnection& connection, const std::string& bearer, const std::string& token,
                     ScopeCallback callback, void* user);

}  // namespace tessel
