#pragma once
// Keys and certificates made at test time, so that nothing secret is ever committed. Every
// value is PEM text; the helpers throw std::runtime_error, as test set-up has no way around a
// failure.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testpeers::pki {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

class Key {
 public:
  static Key Rsa(int bits = 2048);
  static Key Ec();  // P-256
  static Key FromPem(std::string_view private_pem);

  std::string PrivatePkcs8Pem() const;  // "PRIVATE KEY"
  std::string PrivatePkcs1Pem() const;  // "RSA PRIVATE KEY"; RSA keys only
  std::string PublicPem() const;        // SubjectPublicKeyInfo, "PUBLIC KEY"
  // The lower-case hexadecimal SHA-256 of the SubjectPublicKeyInfo DER.
  std::string SpkiSha256Hex() const;
  // Modulus and exponent as unpadded base64url, for a JSON Web Key (RSA only).
  std::string JwkN() const;
  std::string JwkE() const;
  // The EC point as base64url x and y (EC only).
  std::string JwkX() const;
  std::string JwkY() const;
  bool IsRsa() const;
  // RSASSA-PKCS1-v1_5 over the digest named ("SHA256", "SHA384", "SHA512"); for EC keys ECDSA
  // in DER form.
  std::string Sign(std::string_view data, std::string_view digest = "SHA256") const;

  EVP_PKEY* get() const { return k_.get(); }

 private:
  explicit Key(EVP_PKEY* k) : k_(k, PKeyFree{}) {}
  std::shared_ptr<EVP_PKEY> k_;
};

struct Cert {
  Key key;
  std::string pem;
  std::shared_ptr<X509> x509;
};

// A self-signed CA certificate over a fresh key.
Cert MakeCA(std::string_view common_name, Key key = Key::Rsa());
// A leaf signed by `issuer`: DNS names and IP addresses go into subjectAltName.
Cert MakeLeaf(const Cert& issuer, std::string_view common_name, const std::vector<std::string>& dns,
              const std::vector<std::string>& ips, Key key = Key::Rsa(), bool is_ca = false);

// Writes `content` to `path` with mode 0600 (keys are secrets even in tests).
void WriteFile(const std::string& path, std::string_view content);

std::string Base64Url(std::string_view raw);
// A compact JSON Web Token from its header and payload JSON texts. `alg` picks the signature:
// RS256/384/512 with `key`, HS256 with `hmac_secret`, "none" (or anything else) unsigned.
std::string SignJwt(std::string_view header_json, std::string_view payload_json, std::string_view alg, const Key* key,
                    std::string_view hmac_secret = "secret");
std::string Base64Std(std::string_view raw);
// The bytes of unpadded base64url text; nothing when it is not that.
std::optional<std::string> Base64UrlDecode(std::string_view text);
// Whether `signature` is RSASSA-PKCS1-v1_5 with SHA-256 over `data` by the key of the public PEM.
bool VerifyRs256(std::string_view public_pem, std::string_view data, std::string_view signature);

}  // namespace testpeers::pki
