// The token's RSA signature check on arbitrary signature bytes: its verdict must be the
// crypto library's own for every input. The input is tried as the signature itself and laid
// over a valid signature, which reaches blocks that open close to a proper encoding; both
// against keys with the common exponent and with exponent 3.
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/idp_token/rsa_check.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Fixture {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<sentrel::idp_token::RsaPublicCheck> check;
  unsigned char digest[32];
  Bytes good;

  explicit Fixture(unsigned exponent) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_CTX_set_rsa_keygen_bits(c, 1024);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(c, e);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    BN_free(e);
    check = sentrel::idp_token::RsaPublicCheck::From(key);
    unsigned int len = 0;
    EVP_Digest("header.payload", 14, digest, &len, EVP_sha256(), nullptr);
    good.resize(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t n = good.size();
    EVP_PKEY_CTX* s = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(s);
    EVP_PKEY_CTX_set_rsa_padding(s, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(s, EVP_sha256());
    EVP_PKEY_sign(s, good.data(), &n, digest, sizeof digest);
    EVP_PKEY_CTX_free(s);
    if (!check) std::abort();
  }

  bool Library(const Bytes& sig) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    const bool ok = EVP_PKEY_verify(c, sig.data(), sig.size(), digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
  }

  void Agree(const Bytes& sig) const {
    const bool ours = check->Verify(sentrel::idp_token::kSha256, digest, sizeof digest,
                                    std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
    if (ours != Library(sig)) {
      std::fprintf(stderr, "verdicts differ (ours %d) on a signature of %zu bytes\n", ours, sig.size());
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixtures[] = {Fixture(65537), Fixture(3)};
  for (const Fixture& f : fixtures) {
    f.Agree(Bytes(data, data + size));
    Bytes over = f.good;
    for (std::size_t i = 0; i < size && i < over.size(); ++i) over[over.size() - 1 - i] ^= data[i];
    f.Agree(over);
  }
  return 0;
}
