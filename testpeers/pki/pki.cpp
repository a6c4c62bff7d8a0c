/*
 * Makes keys, certificates and signed tokens with OpenSSL, and checks RSA signatures. MakeCA and
 * MakeLeaf both go through Build, which returns the key, the PEM text and the X509 object
 * together, so that a result can serve as the issuer of the next certificate; a chain is therefore
 * built from the top down. SignJwt joins Base64Url and Key::Sign into a token. Fail turns OpenSSL
 * errors into std::runtime_error, whereas Base64UrlDecode and VerifyRs256 report bad input through
 * their return value.
 */
#include "testpeers/pki/pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <stdexcept>

namespace testpeers::pki {
namespace {

// The text comes from the oldest error in this thread's OpenSSL queue, and taking it removes it
// from there.
[[noreturn]] void Fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("pki: ") + what + ": " + buf);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies the bytes out, because the memory behind data belongs to the BIO and goes away with it.
std::string Drain(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Uses the fewest bytes that hold the number, with no leading zeros: the exponent 65537 is the
// bytes 1, 0, 1 and gives "AQAB". The BIGNUM is allocated by the getter because bn starts as null,
// so it is freed here.
std::string BnB64(const char* param, EVP_PKEY* k) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, param, &bn)) Fail("get bn param");
  std::string raw(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
  BN_free(bn);
  return Base64Url(raw);
}

std::string EcCoord(EVP_PKEY* k, bool y) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, y ? OSSL_PKEY_PARAM_EC_PUB_Y : OSSL_PKEY_PARAM_EC_PUB_X, &bn)) Fail("ec coord");
  // A P-256 coordinate must keep its full 32 bytes. BN_bn2binpad puts zeros in front of a smaller
  // number, so the text has 43 characters whatever the value.
  std::string raw(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_free(bn);
  return Base64Url(raw);
}

std::string EncodeB64(std::string_view raw, bool url) {
  static const char* std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url_alpha : std_alpha;
  std::string out;
  size_t i = 0;
  auto u = [&](size_t j) { return static_cast<unsigned char>(raw[j]); };
  for (; i + 3 <= raw.size(); i += 3) {
    unsigned v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = raw.size() - i;
  // One or two bytes are left over and give two or three characters. The single byte "M" (0x4D)
  // becomes 19 and 16, thus "TQ", and the standard alphabet pads it to "TQ==".
  if (rest) {
    unsigned v = u(i) << 16 | (rest == 2 ? u(i + 1) << 8 : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (!url) out.append(3 - rest, '=');
  }
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because the key identifier extensions are computed from
  // them rather than from the value text.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("extension");
  // X509_add_ext stores a copy at the end of the list, so the original is freed afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: its own name and key then stand in for the
// issuer's.
Cert Build(const Cert* issuer, std::string_view cn, const std::vector<std::string>& dns,
           const std::vector<std::string>& ips, Key key, bool is_ca) {
  std::shared_ptr<X509> cert(X509_new(), X509Free{});
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  // The counter separates certificates within a process and the process id helps to separate
  // processes: the first one of process 1234 gets 1234001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + static_cast<long>(getpid()) * 1000);
  // Starting an hour in the past lets a peer whose clock is slightly behind accept the
  // certificate; it ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(std::string(cn).c_str()),
                             -1, -1, 0);
  X509* signer_cert = issuer ? issuer->x509.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert));
  AddExt(cert.get(), signer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // The hash is taken from the public key, so the key must already be set.
  AddExt(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  // This copies the issuer's subject key identifier, which every certificate built here carries;
  // "always" makes it an error if there is none.
  if (issuer) AddExt(cert.get(), signer_cert, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    AddExt(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(cert.get(), signer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), signer_cert, NID_subject_alt_name, san);
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : key.get();
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(cert.get(), signer_key, EVP_sha256())) Fail("sign certificate");
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert.get());
  return Cert{key, Drain(b.get()), cert};
}

}  // namespace

Key Key::Rsa(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) Fail("rsa key");
  return Key(k);
}

Key Key::Ec() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) Fail("ec key");
  return Key(k);
}

Key Key::FromPem(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) Fail("read key");
  return Key(k);
}

std::string Key::PrivatePkcs8Pem() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The null cipher and password leave the key unencrypted.
  if (!PEM_write_bio_PKCS8PrivateKey(b.get(), k_.get(), nullptr, nullptr, 0, nullptr, nullptr)) Fail("pkcs8");
  return Drain(b.get());
}

std::string Key::PrivatePkcs1Pem() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The traditional writer emits the type-specific structure: PKCS #1 for RSA.
  if (!PEM_write_bio_PrivateKey_traditional(b.get(), k_.get(), nullptr, nullptr, 0, nullptr, nullptr)) Fail("pkcs1");
  return Drain(b.get());
}

std::string Key::PublicPem() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PUBKEY(b.get(), k_.get())) Fail("public key");
  return Drain(b.get());
}

std::string Key::SpkiSha256Hex() const {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, hence the OPENSSL_free below. The hash covers
  // the whole public key structure, algorithm included, not just the key's numbers.
  int n = i2d_PUBKEY(k_.get(), &der);
  if (n <= 0) Fail("spki");
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool Key::IsRsa() const { return EVP_PKEY_is_a(k_.get(), "RSA"); }
std::string Key::JwkN() const { return BnB64(OSSL_PKEY_PARAM_RSA_N, k_.get()); }
std::string Key::JwkE() const { return BnB64(OSSL_PKEY_PARAM_RSA_E, k_.get()); }
std::string Key::JwkX() const { return EcCoord(k_.get(), false); }
std::string Key::JwkY() const { return EcCoord(k_.get(), true); }

std::string Key::Sign(std::string_view data, std::string_view digest) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!EVP_DigestSignInit_ex(ctx.get(), nullptr, std::string(digest).c_str(), nullptr, nullptr, k_.get(), nullptr))
    Fail("sign init");
  size_t len = 0;
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  // The call without a buffer only asks for the largest possible size. An ECDSA signature is DER
  // and may turn out shorter, so the string is cut to the real length after signing.
  if (!EVP_DigestSign(ctx.get(), nullptr, &len, p, data.size())) Fail("sign size");
  std::string sig(len, '\0');
  if (!EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, p, data.size())) Fail("sign");
  sig.resize(len);
  return sig;
}

Cert MakeCA(std::string_view cn, Key key) { return Build(nullptr, cn, {}, {}, std::move(key), true); }

// With is_ca set this gives an intermediate CA, which can in turn be passed as an issuer.
Cert MakeLeaf(const Cert& issuer, std::string_view cn, const std::vector<std::string>& dns,
              const std::vector<std::string>& ips, Key key, bool is_ca) {
  return Build(&issuer, cn, dns, ips, std::move(key), is_ca);
}

void WriteFile(const std::string& path, std::string_view content) {
  // Mode 0600 keeps a new file, which may hold a private key, to its owner; a file that already
  // exists is emptied but keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("pki: cannot write " + path);
  size_t off = 0;
  while (off < content.size()) {
    // A write may take only part of the content, so the loop goes on from off until all of it is
    // out.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("pki: cannot write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// alg chooses the signature only and is not compared with the header, which the caller must write
// to match. Any other alg, or an RS one without a key, leaves the signature empty and the token
// ends in a dot.
std::string SignJwt(std::string_view header_json, std::string_view payload_json, std::string_view alg, const Key* key,
                    std::string_view hmac_secret) {
  std::string input = Base64Url(header_json) + "." + Base64Url(payload_json);
  std::string sig;
  if ((alg == "RS256" || alg == "RS384" || alg == "RS512") && key) {
    sig = key->Sign(input, alg == "RS256" ? "SHA256" : alg == "RS384" ? "SHA384" : "SHA512");
  } else if (alg == "HS256") {
    unsigned char md[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), hmac_secret.data(), static_cast<int>(hmac_secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &len);
    sig.assign(reinterpret_cast<char*>(md), len);
  }
  return input + "." + Base64Url(sig);
}

std::string Base64Url(std::string_view raw) { return EncodeB64(raw, true); }
std::string Base64Std(std::string_view raw) { return EncodeB64(raw, false); }

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint32_t v;
    if (c >= 'A' && c <= 'Z')
      v = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      v = static_cast<uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9')
      v = static_cast<uint32_t>(c - '0' + 52);
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // For "TQ" the values 19 and 16 make 1232 in 12 bits; shifting out the 4 spare bits gives 77,
    // "M". Older bits may overflow acc harmlessly, as their bytes are already written.
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  return out;
}

bool VerifyRs256(std::string_view public_pem, std::string_view data, std::string_view signature) {
  BioPtr b(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
  // Unreadable PEM and keys of another type count as a failed check, not as an error.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Compared with 1 because OpenSSL may return a negative number on an error, which would
  // otherwise pass as true.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace testpeers::pki
