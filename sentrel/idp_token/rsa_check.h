#pragma once
// The check of an RSA PKCS #1 v1.5 signature over a digest made beforehand, done with the
// crypto library's Montgomery multiplication on the key's modulus and exponent prepared once:
// the signature raised to the public exponent must give, byte for byte, the padded encoding
// of the digest. The verdict is the one the library's own verification gives; its dispatch
// through the provider layer costs about a tenth of a 2048-bit check, and every request pays
// a check.
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace sentrel::idp_token {

// The digests of the RS algorithms, by their index: RS256, RS384, RS512.
constexpr int kSha256 = 0, kSha384 = 1, kSha512 = 2;

class RsaPublicCheck {
 public:
  // Null for a key this check does not take (not RSA, an even modulus, an exponent below 3 or
  // even, a modulus past the library's limits); the library's verification serves those.
  static std::unique_ptr<RsaPublicCheck> From(const EVP_PKEY* key);
  ~RsaPublicCheck();
  RsaPublicCheck(const RsaPublicCheck&) = delete;
  RsaPublicCheck& operator=(const RsaPublicCheck&) = delete;

  // True when `signature` is a valid signature of `digest` (of the digest `alg`, its full
  // length) under this key. Safe to call from several threads at once.
  bool Verify(int alg, const unsigned char* digest, std::size_t digestLen, std::string_view signature) const;

 private:
  RsaPublicCheck() = default;
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace sentrel::idp_token
