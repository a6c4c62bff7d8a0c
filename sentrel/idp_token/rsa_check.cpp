#include "sentrel/idp_token/rsa_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

namespace sentrel::idp_token {

namespace {

// The DER of each digest's DigestInfo up to the digest itself (algorithm identifier with NULL
// parameters, then the octet string's tag and length), as the encoding puts it before the
// digest.
struct DigestInfoPrefix {
  unsigned char bytes[19];
  std::size_t digestLen;
};
constexpr DigestInfoPrefix kPrefixes[3] = {
    {{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
     32},
    {{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
     48},
    {{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
     64},
};

// The library's bounds for a public-key operation: a modulus of at most this many bits, and
// past the small-modulus size an exponent of at most 64 bits.
constexpr int kMaxModulusBits = OPENSSL_RSA_MAX_MODULUS_BITS;
constexpr int kSmallModulusBits = 3072;
constexpr int kMaxExponentBits = 64;
constexpr std::size_t kMaxBytes = kMaxModulusBits / 8;

BN_CTX* ThreadContext() {
  thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  return ctx.get();
}

// The block a valid signature opens to: 00 01, at least eight FF, 00, the DigestInfo.
bool IsEncodingOf(const unsigned char* em, std::size_t k, const DigestInfoPrefix& p, const unsigned char* digest) {
  const std::size_t tail = sizeof p.bytes + p.digestLen;
  const std::size_t fill = k - 3 - tail;
  if (em[0] != 0x00 || em[1] != 0x01 || em[2 + fill] != 0x00) return false;
  for (std::size_t i = 0; i < fill; ++i)
    if (em[2 + i] != 0xFF) return false;
  return std::memcmp(em + 3 + fill, p.bytes, sizeof p.bytes) == 0 &&
         std::memcmp(em + 3 + fill + sizeof p.bytes, digest, p.digestLen) == 0;
}

}  // namespace

struct RsaPublicCheck::Key {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BN_MONT_CTX* mont = nullptr;
  std::size_t bytes = 0;
  int exponentBits = 0;
  ~Key() {
    BN_MONT_CTX_free(mont);
    BN_free(e);
    BN_free(n);
  }
};

RsaPublicCheck::~RsaPublicCheck() = default;

std::unique_ptr<RsaPublicCheck> RsaPublicCheck::From(const EVP_PKEY* pkey) {
  if (!pkey || !EVP_PKEY_is_a(pkey, "RSA")) return nullptr;
  auto key = std::make_unique<Key>();
  BN_CTX* ctx = ThreadContext();
  if (!ctx || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &key->n) != 1 ||
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &key->e) != 1)
    return nullptr;
  const int bits = BN_num_bits(key->n);
  key->exponentBits = BN_num_bits(key->e);
  if (!BN_is_odd(key->n) || bits > kMaxModulusBits || BN_ucmp(key->n, key->e) <= 0 || !BN_is_odd(key->e) ||
      key->exponentBits < 2 || (bits > kSmallModulusBits && key->exponentBits > kMaxExponentBits))
    return nullptr;
  key->mont = BN_MONT_CTX_new();
  if (!key->mont || BN_MONT_CTX_set(key->mont, key->n, ctx) != 1) return nullptr;
  key->bytes = static_cast<std::size_t>(BN_num_bytes(key->n));
  std::unique_ptr<RsaPublicCheck> check(new RsaPublicCheck);
  check->key_ = std::move(key);
  return check;
}

bool RsaPublicCheck::Verify(int alg, const unsigned char* digest, std::size_t digestLen,
                            std::string_view signature) const {
  if (alg < kSha256 || alg > kSha512) return false;
  const DigestInfoPrefix& prefix = kPrefixes[alg];
  const Key& k = *key_;
  // The signature is exactly as long as the modulus, and the modulus leaves room for the
  // DigestInfo and at least eight bytes of fill.
  if (digestLen != prefix.digestLen || signature.size() != k.bytes ||
      k.bytes < sizeof prefix.bytes + prefix.digestLen + 11)
    return false;
  BN_CTX* ctx = ThreadContext();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  BIGNUM* s = BN_CTX_get(ctx);
  BIGNUM* sm = BN_CTX_get(ctx);
  BIGNUM* a = BN_CTX_get(ctx);
  // s^e mod n from the exponent's top bit down, in Montgomery form.
  bool ok = a != nullptr &&
            BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(k.bytes), s) &&
            BN_ucmp(s, k.n) < 0 && BN_to_montgomery(sm, s, k.mont, ctx) == 1 && BN_copy(a, sm) != nullptr;
  for (int i = k.exponentBits - 2; ok && i >= 0; --i) {
    ok = BN_mod_mul_montgomery(a, a, a, k.mont, ctx) == 1;
    if (ok && BN_is_bit_set(k.e, i)) ok = BN_mod_mul_montgomery(a, a, sm, k.mont, ctx) == 1;
  }
  unsigned char em[kMaxBytes];
  ok = ok && BN_from_montgomery(s, a, k.mont, ctx) == 1 &&
       BN_bn2binpad(s, em, static_cast<int>(k.bytes)) == static_cast<int>(k.bytes) &&
       IsEncodingOf(em, k.bytes, prefix, digest);
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace sentrel::idp_token
