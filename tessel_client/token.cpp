/*
 * Checks a signed token against the agent's key set in a chain where each step feeds the next.
 * VerifyAuthToken runs it: the key set is fetched, the token is split and decoded, its key id
 * selects a key, ValidateToken checks algorithm, signature and times with that key, and
 * VerifyToken puts the scope entries to the callback. The payload is unproven until ValidateToken
 * has returned, so the scope walk has to come after it. Failures leave as exceptions, so a normal
 * return means that the checks run have passed. Nothing is cached between calls.
 */
#include "tessel_client/token.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>

#include "tessel_client/connection.h"
#include "tessel_client/error_codes.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/key_pair.h"
#include "tessel_client/log.h"
#include "tessel_client/replies.h"
#include "tessel_client/requests.h"

namespace tessel {

namespace {

// The verifier's own failures (wrong algorithm, times, claim types): internal errors for the
// flat interface.
class TokenVerificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns a reference into `object`, or to a shared null value when the name is absent, so callers
// can test the type without looking for the member first. The reference lasts only as long as
// `object`, which must hold a JSON object. An absent member and an explicit null look the same
// here; Has tells them apart.
const picojson::value& Member(const picojson::value& object, const char* name) {
  static const picojson::value null;
  const auto& o = object.get<picojson::object>();
  auto it = o.find(name);
  return it == o.end() ? null : it->second;
}

bool Has(const picojson::value& object, const char* name) { return object.get<picojson::object>().count(name) > 0; }

// Folds the decoder's exceptions into the one error that DecodeToken gives for a malformed token.
std::string DecodePart(const std::string& part) {
  try {
    return Base64UrlDecode(part);
  } catch (const std::exception&) {
    throw std::invalid_argument("invalid token supplied");
  }
}

picojson::value JsonPart(const std::string& part) {
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(DecodePart(part), v, error)) throw std::invalid_argument("invalid token supplied");
  return v;
}

// Returns false when the signature does not match and throws when the check can't be set up, for
// instance because the PEM text holds no readable key. The BIO reads straight from `pem` without a
// copy, so it must not outlive that string.
bool VerifyRsaSha256(const std::string& pem, const std::string& data, const std::string& sig) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    BIO_free_all);
  if (!bio) throw RsaException();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) throw RsaException();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) throw RsaException();
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A failed check can leave entries in this thread's OpenSSL error queue; they are cleared so
  // that later calls don't take them for their own.
  ERR_clear_error();
  // EVP_DigestVerify can also return 0 or a negative number; neither counts as verified.
  return rc == 1;
}

// For claims already known to be present: a date given as text, or as null, is an error and not a
// missing claim.
int64_t DateClaim(const picojson::value& payload, const char* name) {
  const picojson::value& v = Member(payload, name);
  if (!v.is<int64_t>()) throw TokenVerificationError(std::string("claim type mismatch: ") + name);
  return v.get<int64_t>();
}

}  // namespace

// Requires exactly two dots. "a.b.c" gives the header part "a", the payload part "b", the signing
// input "a.b" and the signature part "c".
DecodedToken DecodeToken(const std::string& token) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    throw std::invalid_argument("invalid token supplied");
  DecodedToken d;
  d.header = JsonPart(token.substr(0, first));
  d.payload = JsonPart(token.substr(first + 1, second - first - 1));
  // The signature covers the encoded text as received, so this is cut from the token and not
  // rebuilt from the parsed JSON.
  d.signingInput = token.substr(0, second);
  d.signature = DecodePart(token.substr(second + 1));
  return d;
}

// A "kid" that is not a string also gives an empty result, and GetKey then takes the first key.
std::string KeyIdOf(const DecodedToken& token) {
  const picojson::value& kid = Member(token.header, "kid");
  return kid.is<std::string>() ? kid.get<std::string>() : std::string();
}

// Passes over entries that are not objects, and the first match wins if an id occurs twice. An
// unknown id throws and never falls back to another key.
picojson::value FindKeyByKid(const picojson::array& keys, const std::string& key_id) {
  for (const auto& k : keys) {
    if (!k.is<picojson::object>()) continue;
    const picojson::value& kid = Member(k, "kid");
    if (kid.is<std::string>() && kid.get<std::string>() == key_id) return k;
  }
  Log(kLogError, "Key for token with kid " + key_id + " not found in keys");
  throw JexErrorException(kTokenVerificationFailed, "");
}

// An unusable key set or a key lacking a text member throws kBadResponse, while an id that is not
// in a usable set throws kTokenVerificationFailed from FindKeyByKid.
PublicKey GetKey(const std::string& key_set, const std::string& key_id) {
  picojson::value set;
  std::string error;
  if (!ParseJsonObject(key_set, set, error)) {
    Log(kLogError, "can't parse json '" + key_set + "': " + error);
    throw JexErrorException(kBadResponse, "");
  }
  const picojson::value& keys = Member(set, "keys");
  if (!keys.is<picojson::array>()) {
    Log(kLogError, "can't parse keys part in json '" + key_set);
    throw JexErrorException(kBadResponse, "");
  }
  const auto& array = keys.get<picojson::array>();
  if (array.empty()) {
    Log(kLogError, "There are no any key in response: " + key_set);
    throw JexErrorException(kBadResponse, "");
  }
  picojson::value key = key_id.empty() ? array.front() : FindKeyByKid(array, key_id);
  // FindKeyByKid returns only objects, but the first array entry may be anything, and Member needs
  // an object.
  if (!key.is<picojson::object>()) throw std::runtime_error("type mismatch: key is not an object");
  const picojson::value& kty = Member(key, "kty");
  const picojson::value& n = Member(key, "n");
  const picojson::value& e = Member(key, "e");
  if (!kty.is<std::string>() || !n.is<std::string>() || !e.is<std::string>()) {
    Log(kLogError, "can't parse keys json '" + key_set);
    throw JexErrorException(kBadResponse, "");
  }
  PublicKey out{kty.get<std::string>(), n.get<std::string>(), e.get<std::string>()};
  const picojson::value& alg = Member(key, "alg");
  // Without "alg" the key keeps the default name from PublicKey, RS256.
  if (alg.is<std::string>()) out.alg = alg.get<std::string>();
  return out;
}

void ValidateToken(const DecodedToken& token, const PublicKey& key) {
  std::string pem = MakeRsaPublicKey(key.n, key.e);
  const picojson::value& alg = Member(token.header, "alg");
  if (!alg.is<std::string>()) throw TokenVerificationError("missing algorithm in token header");
  // The header's name is only compared with the key's; the digest is fixed in VerifyRsaSha256 and
  // is not chosen by the token.
  if (alg.get<std::string>() != key.alg) throw TokenVerificationError("wrong algorithm");
  if (!VerifyRsaSha256(pem, token.signingInput, token.signature)) {
    Log(kLogError, "failed to verify signature");
    throw JexErrorException(kBadTokenSignature, "");
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The times are read only once the signature has held. The limits are inclusive, in whole
  // seconds: with "exp" 100 the token passes at 100 and fails at 101; with "iat" or "nbf" 100 it
  // fails at 99 and passes at 100. An absent claim is not checked.
  if (Has(token.payload, "exp") && now > DateClaim(token.payload, "exp")) throw TokenVerificationError("token expired");
  if (Has(token.payload, "iat") && now < DateClaim(token.payload, "iat"))
    throw TokenVerificationError("token issued in the future");
  if (Has(token.payload, "nbf") && now < DateClaim(token.payload, "nbf"))
    throw TokenVerificationError("token not yet valid");
}

// Needs a non-null callback. One grant is enough, but the walk goes on to the end, so a malformed
// entry after a granted one still fails the token.
void VerifyToken(const DecodedToken& token, ScopeCallback callback, void* user) {
  // `fail` always throws, and the lines after each call rely on that: they read the value as the
  // type just tested.
  auto fail = [](const std::string& message, uint32_t code) {
    Log(kLogError, message);
    throw JexErrorException(code, message);
  };
  if (!Has(token.payload, "scope")) fail("Token doesn't contain scope claim", kInvalidArgument);
  const picojson::value& scope = Member(token.payload, "scope");
  // Member gives null for a missing claim too, but Has has ruled that out, so this is an explicit
  // null, reported by a different exception type than other wrong types.
  if (scope.is<picojson::null>()) throw std::runtime_error("invalid type");
  if (!scope.is<picojson::array>()) fail("Token's scope claim is malformed", kInvalidArgument);
  const auto& entries = scope.get<picojson::array>();
  if (entries.empty()) fail("Token's scope is empty", kInvalidArgument);
  bool granted = false;
  for (const auto& entry : entries) {
    if (!entry.is<picojson::object>()) throw std::runtime_error("type mismatch: scope entry");
    const picojson::value& tid = Member(entry, "tid");
    const picojson::value& role = Member(entry, "role");
    if (!tid.is<std::string>() || !role.is<std::string>()) fail("Can't parse jwt's scope", kInvalidArgument);
    const picojson::value& rn = Member(entry, "rn");
    const picojson::value& rp = Member(entry, "rp");
    // A missing or non-text "rn" or "rp" reaches the callback as an empty string. These copies end
    // with the loop turn, so the callback must not keep the pointers.
    std::string ns = rn.is<std::string>() ? rn.get<std::string>() : "";
    std::string path = rp.is<std::string>() ? rp.get<std::string>() : "";
    if (callback(tid.get<std::string>().c_str(), ns.c_str(), path.c_str(), role.get<std::string>().c_str(), user))
      granted = true;
  }
  if (!granted) fail("Token's scope verification failed", kTokenVerificationFailed);
}

void VerifyAuthToken(JexConnection& connection, const std::string& bearer, const std::string& token,
                     ScopeCallback callback, void* user) {
  // The key set is fetched before the token is looked at, so a failed request is reported first,
  // and even a malformed token costs a request.
  std::string keys = connection.Perform(CreateKeysRequest(bearer));
  DecodedToken decoded = DecodeToken(token);
  PublicKey key = GetKey(keys, KeyIdOf(decoded));
  ValidateToken(decoded, key);
  if (callback) VerifyToken(decoded, callback, user);
}

}  // namespace tessel
