/*
 * Checks RsaPublicCheck against the crypto library on keys generated for each run. Helpers make
 * keys, digests and signatures, and Block builds the padded encoding by hand so that a test can
 * spoil one part of it and have RawSign turn it into a signature that opens to exactly that. The
 * main test runs a table of such signatures through Checks and LibraryVerifies, both held to the
 * verdict the table expects. The other tests cover what the table leaves out: a value past the
 * modulus, a modulus too small for the digest, and keys that From turns down.
 */
#include "sentrel/idp_token/rsa_check.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sentrel::idp_token {
namespace {

using Bytes = std::vector<unsigned char>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The caller's exponent goes in as a BIGNUM of its own, which stays owned here and is freed after
// key generation. A failed step is recorded by EXPECT and does not stop the function.
PKey Generate(int bits, unsigned exponent) {
  Ctx c(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  EXPECT_EQ(EVP_PKEY_keygen_init(c.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), bits), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(c.get(), e), 1);
  EXPECT_EQ(EVP_PKEY_keygen(c.get(), &k), 1);
  BN_free(e);
  return PKey(k, EVP_PKEY_free);
}

// A public key from its modulus and exponent as the library takes them.
PKey PublicKey(const BIGNUM* n, const BIGNUM* e) {
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies their values into the
  // array, so both must live until then. They remain the caller's, and the array and builder are
  // freed once the key is made.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx c(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(c.get());
  EVP_PKEY_fromdata(c.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PKey(k, EVP_PKEY_free);
}

// An index other than the first two gives SHA-512, so callers pass only the three constants.
const EVP_MD* Md(int alg) { return alg == kSha256 ? EVP_sha256() : alg == kSha384 ? EVP_sha384() : EVP_sha512(); }

// The buffer starts at the library's largest digest size and is cut to the length written: 32, 48
// or 64 bytes. Some table cases later tell the algorithm from that length alone.
Bytes DigestOf(int alg, const std::string& text) {
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, Md(alg), nullptr);
  d.resize(len);
  return d;
}

// The library's own PKCS #1 v1.5 signature of a digest; empty when signing fails.
Bytes Sign(EVP_PKEY* key, int alg, const Bytes& digest) {
  // len goes in as the room in the buffer and comes out as the signature's length. Setting the
  // digest type makes the library wrap the bare digest in its DigestInfo before padding.
  Ctx c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t len = out.size();
  if (EVP_PKEY_sign_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(c.get(), Md(alg)) != 1 ||
      EVP_PKEY_sign(c.get(), out.data(), &len, digest.data(), digest.size()) != 1)
    return {};
  out.resize(len);
  return out;
}

// The private key applied to a whole block, without padding: a "signature" that opens to
// exactly that block.
Bytes RawSign(EVP_PKEY* key, const Bytes& block) {
  // Without padding the block must be exactly as long as the modulus and, read as a number, lie
  // below it. A full-size modulus has its top bit set, so blocks that begin with 00 or 01 qualify.
  Ctx c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_sign_init(c.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING), 1);
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_sign(c.get(), out.data(), &len, block.data(), block.size()), 1);
  out.resize(len);
  return out;
}

// The library's own verdict.
bool LibraryVerifies(EVP_PKEY* key, int alg, const Bytes& digest, const Bytes& sig) {
  // EVP_PKEY_verify gives 0 for a signature that does not match and may give a negative value for
  // other failures. Comparing with 1 counts both as a refusal.
  Ctx c(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_verify_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(c.get(), Md(alg));
  return EVP_PKEY_verify(c.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// The signature is passed as a view over the vector's bytes, so it is not copied. The vector has
// to outlive the call, and an empty one becomes a view of length zero.
bool Checks(const RsaPublicCheck& check, int alg, const Bytes& digest, const Bytes& sig) {
  return check.Verify(alg, digest.data(), digest.size(),
                      std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

const unsigned char kOid[3] = {0x01, 0x02, 0x03};  // the last byte of each digest's identifier

// 00 01 FF.. 00 DigestInfo(digest), with the parts given.
Bytes Block(std::size_t k, const Bytes& digest, unsigned char oidLast, bool nullParams = true) {
  // Bytes 1 and 3 are the lengths of the outer and inner sequences, left at zero until their
  // contents are known. With SHA-256 and the NULL the whole is 17 + 2 + 32 = 51 bytes. The
  // largest, SHA-512, is 83, so each length fits in one byte.
  Bytes info = {0x30, 0x00, 0x30, 0x00, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, oidLast};
  if (nullParams) {
    info.push_back(0x05);
    info.push_back(0x00);
  }
  // This must come before the digest is appended, because the inner sequence covers only the
  // identifier and its parameters: 17 - 4 = 13 with the NULL, 11 without it.
  info[3] = static_cast<unsigned char>(info.size() - 4);
  info.push_back(0x04);
  info.push_back(static_cast<unsigned char>(digest.size()));
  info.insert(info.end(), digest.begin(), digest.end());
  // The outer length counts all that follows its own two header bytes, 51 - 2 = 49 for SHA-256.
  info[1] = static_cast<unsigned char>(info.size() - 2);
  Bytes b(k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  // The zero that ends the fill sits just before the DigestInfo. For k = 256 and 51 bytes of info
  // it is b[204], which leaves FF in b[2] to b[203]. k must exceed the info by at least 3, or this
  // would overwrite the two leading bytes.
  b[k - info.size() - 1] = 0x00;
  std::memcpy(b.data() + k - info.size(), info.data(), info.size());
  return b;
}

// One way to make a signature and the verdict it must get. The makers capture nothing, so they fit
// a plain function pointer and one table serves all keys and digests.
struct Case {
  const char* what;
  bool valid;
  // The signature from the key, the proper block, the library's own signature and the modulus.
  Bytes (*make)(EVP_PKEY* key, const Bytes& block, const Bytes& good, const Bytes& n, const Bytes& digest);
};

// Some entries alter the signature's bytes, which tests length, range and the opened value. Those
// that use RawSign open to a chosen block, so a refusal there can come only from comparing that
// block with the encoding.
const Case kCases[] = {
    {"the library's signature", true,
     [](EVP_PKEY*, const Bytes&, const Bytes& good, const Bytes&, const Bytes&) { return good; }},
    {"the proper block signed raw", true,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) { return RawSign(k, b); }},
    {"first bit flipped", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) {
       Bytes s = g;
       s[0] ^= 0x01;
       return s;
     }},
    {"last bit flipped", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) {
       Bytes s = g;
       s.back() ^= 0x80;
       return s;
     }},
    {"a zero byte in front", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) {
       // The number is unchanged and only the length grows to k + 1, so a check that looked at the
       // value alone would accept it.
       Bytes s = g;
       s.insert(s.begin(), 0x00);
       return s;
     }},
    {"one byte short", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) { return Bytes(g.begin() + 1, g.end()); }},
    {"empty", false, [](EVP_PKEY*, const Bytes&, const Bytes&, const Bytes&, const Bytes&) { return Bytes(); }},
    {"the modulus itself", false,
     [](EVP_PKEY*, const Bytes&, const Bytes&, const Bytes& n, const Bytes&) { return n; }},
    {"all FF", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) { return Bytes(g.size(), 0xFF); }},
    {"zero", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) { return Bytes(g.size()); }},
    {"one", false,
     [](EVP_PKEY*, const Bytes&, const Bytes& g, const Bytes&, const Bytes&) {
       // One raised to any exponent is still one, so this opens to a block of zeros ending in 01.
       Bytes s(g.size());
       s.back() = 1;
       return s;
     }},
    {"the block itself, unsigned", false,
     [](EVP_PKEY*, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) { return b; }},
    {"the digest moved left by a byte of garbage", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) {
       // Dropping the leading 00 and adding a byte at the end keeps the length at k. The block now
       // begins with 01, still below the modulus, so it can be signed raw.
       Bytes m(b.begin() + 1, b.end());
       m.push_back(0x5A);
       return RawSign(k, m);
     }},
    {"a fill byte that is not FF", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) {
       Bytes m = b;
       // Index 5 lies inside the fill for each key and digest used here. The tightest, 1024 bits
       // with SHA-512, has fill from 2 to 43.
       m[5] = 0xFE;
       return RawSign(k, m);
     }},
    {"no zero after the fill", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) {
       Bytes m = b;
       // The search starts at 2 to pass over the leading 00, and the first zero after it is the
       // one that ends the fill. Stopping there keeps the zeros inside the DigestInfo.
       for (std::size_t i = 2; i < m.size(); ++i)
         if (m[i] == 0x00) {
           m[i] = 0xFF;
           break;
         }
       return RawSign(k, m);
     }},
    {"block type 2", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) {
       Bytes m = b;
       m[1] = 0x02;
       return RawSign(k, m);
     }},
    {"the digest's last byte changed", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes&) {
       Bytes m = b;
       m.back() ^= 0x01;
       return RawSign(k, m);
     }},
    {"the identifier without its NULL parameters", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes& d) {
       // Makers are not told the algorithm, so the digest's length picks the identifier. The
       // lengths inside are correct for the shorter form and the fill is two bytes longer, so only
       // an exact comparison tells it apart.
       return RawSign(k, Block(b.size(), d, kOid[d.size() == 32 ? 0 : d.size() == 48 ? 1 : 2], false));
     }},
    {"another digest's identifier", false,
     [](EVP_PKEY* k, const Bytes& b, const Bytes&, const Bytes&, const Bytes& d) {
       // SHA-256 gets the last byte of SHA-512 and the other two get that of SHA-256, so no digest
       // is given its own.
       return RawSign(k, Block(b.size(), d, d.size() == 32 ? 0x03 : 0x01));
     }},
};

// Every case gives the library's own verdict, and the expected one, for keys of several sizes
// and exponents and each digest.
TEST(RsaCheckTest, AgreesWithTheLibraryOnEveryCase) {
  struct KeyCase {
    int bits;
    unsigned exponent;
  };
  for (KeyCase kc :
       {KeyCase{1024, 65537}, KeyCase{2048, 65537}, KeyCase{2048, 3}, KeyCase{3072, 17}, KeyCase{4096, 65537}}) {
    PKey key = Generate(kc.bits, kc.exponent);
    auto check = RsaPublicCheck::From(key.get());
    ASSERT_TRUE(check) << kc.bits;
    BIGNUM* nb = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &nb), 1);
    Bytes n(static_cast<std::size_t>(BN_num_bytes(nb)));
    BN_bn2bin(nb, n.data());
    BN_free(nb);
    for (int alg : {kSha256, kSha384, kSha512}) {
      Bytes digest = DigestOf(alg, "header.payload");
      const Bytes good = Sign(key.get(), alg, digest);
      // This also catches a failed Sign, which returns an empty vector, before the table indexes
      // into the signature.
      ASSERT_EQ(good.size(), n.size());
      const Bytes block = Block(n.size(), digest, kOid[alg]);
      for (const Case& c : kCases) {
        const Bytes sig = c.make(key.get(), block, good, n, digest);
        SCOPED_TRACE(std::to_string(kc.bits) + " bits, e " + std::to_string(kc.exponent) + ", digest " +
                     std::to_string(alg) + ": " + c.what);
        // Both verdicts are held to the expected one and not merely to each other, so a mistake
        // shared by the two would still show.
        EXPECT_EQ(Checks(*check, alg, digest, sig), c.valid);
        EXPECT_EQ(LibraryVerifies(key.get(), alg, digest, sig), c.valid);
      }
      // A signature of one digest is none of another's.
      for (int other : {kSha256, kSha384, kSha512}) {
        if (other == alg) continue;
        // The digest has the right length for the other algorithm, so the refusal has to come from
        // the encoding and not from a length test.
        const Bytes od = DigestOf(other, "header.payload");
        EXPECT_FALSE(Checks(*check, other, od, good));
        EXPECT_FALSE(LibraryVerifies(key.get(), other, od, good));
      }
      EXPECT_FALSE(Checks(*check, alg, DigestOf(alg, "header.payloaD"), good));
      // The signature is good and only the digest is a byte short, which breaks the full length
      // Verify asks for.
      Bytes shortDigest(digest.begin(), digest.end() - 1);
      EXPECT_FALSE(Checks(*check, alg, shortDigest, good));
    }
  }
}

// A value at or past the modulus is no signature, even where it opens like one: the
// signature plus the modulus, when it fits the length, is refused as the library refuses it.
TEST(RsaCheckTest, ASignaturePlusTheModulusIsRefused) {
  PKey key = Generate(2048, 65537);
  auto check = RsaPublicCheck::From(key.get());
  ASSERT_TRUE(check);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  const int k = BN_num_bytes(n);
  bool tried = false;
  for (int i = 0; i < 64 && !tried; ++i) {
    // PKCS #1 v1.5 signing is deterministic, so a new message is needed to get a different
    // signature value.
    const Bytes digest = DigestOf(kSha256, "message " + std::to_string(i));
    const Bytes good = Sign(key.get(), kSha256, digest);
    ASSERT_EQ(good.size(), static_cast<std::size_t>(k));
    BIGNUM* s = BN_bin2bn(good.data(), k, nullptr);
    BN_add(s, s, n);
    // The sum fits in k bytes only when it stays below 2^2048. With a modulus of three quarters of
    // that, about one signature in three qualifies, hence up to 64 tries.
    if (BN_num_bytes(s) == k) {
      Bytes past(static_cast<std::size_t>(k));
      BN_bn2binpad(s, past.data(), k);
      // The plain signature must pass first, so that the added modulus is the only reason left for
      // the refusal. Modulo n the two values are equal and open to the same block.
      EXPECT_TRUE(Checks(*check, kSha256, digest, good));
      EXPECT_FALSE(Checks(*check, kSha256, digest, past));
      EXPECT_FALSE(LibraryVerifies(key.get(), kSha256, digest, past));
      tried = true;
    }
    BN_free(s);
  }
  BN_free(n);
  // Without this the test would pass even if no sum had fitted and nothing had been compared.
  EXPECT_TRUE(tried);
}

// A modulus too small for the digest's encoding verifies nothing, as in the library.
TEST(RsaCheckTest, AModulusWithoutRoomForTheDigestVerifiesNothing) {
  // The modulus has 64 bytes. Padding takes at least 11, so SHA-256 needs 62 and fits, while
  // SHA-512 needs 94.
  PKey key = Generate(512, 65537);
  auto check = RsaPublicCheck::From(key.get());
  ASSERT_TRUE(check);
  const Bytes d256 = DigestOf(kSha256, "x"), d512 = DigestOf(kSha512, "x");
  const Bytes good = Sign(key.get(), kSha256, d256);
  ASSERT_EQ(good.size(), 64u);
  EXPECT_TRUE(Checks(*check, kSha256, d256, good));
  // 64 bytes cannot hold a SHA-512 DigestInfo and the least fill.
  Bytes raw = RawSign(key.get(), Bytes(64, 0x01));
  EXPECT_FALSE(Checks(*check, kSha512, d512, raw));
  EXPECT_FALSE(LibraryVerifies(key.get(), kSha512, d512, raw));
}

// Keys the check does not take are left to the library.
TEST(RsaCheckTest, KeysOutsideItsRangeAreLeftToTheLibrary) {
  auto num = [](unsigned long v) {
    BIGNUM* b = BN_new();
    BN_set_word(b, v);
    return std::unique_ptr<BIGNUM, decltype(&BN_free)>(b, BN_free);
  };
  PKey real = Generate(1024, 65537);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(real.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> odd(n, BN_free);
  // A full-size RSA modulus is odd, so taking one away makes it even and changes nothing else
  // about its size.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> even(BN_dup(n), BN_free);
  BN_sub_word(even.get(), 1);
  // The unchanged modulus is accepted through the same PublicKey path, so the refusals below come
  // from the one number that differs.
  EXPECT_TRUE(RsaPublicCheck::From(PublicKey(odd.get(), num(65537).get()).get()));
  EXPECT_FALSE(RsaPublicCheck::From(PublicKey(even.get(), num(65537).get()).get()));
  EXPECT_FALSE(RsaPublicCheck::From(PublicKey(odd.get(), num(1).get()).get()));
  EXPECT_FALSE(RsaPublicCheck::From(PublicKey(odd.get(), num(65536).get()).get()));
  EXPECT_FALSE(RsaPublicCheck::From(nullptr));
  PKey ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // A null key is refused as well, so without this a failed EC generation would let the next line
  // pass for the wrong reason.
  ASSERT_TRUE(ec);
  EXPECT_FALSE(RsaPublicCheck::From(ec.get()));
}

}  // namespace
}  // namespace sentrel::idp_token
