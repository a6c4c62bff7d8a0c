/*
 * Loads an RSA private key through OpenSSL and signs messages with it. CreateSigner decodes the
 * PEM block to DER, ParsePrivateDER tries two encodings in turn, and the key type is checked
 * before an RsaSigner takes a share of the key. Failures come back as errors; OpenSSL's per-thread
 * error queue is cleared along the way so that leftovers do not turn up in a later message.
 */
#include "sentrel/rsax/rsax.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace sentrel::rsax {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class RsaSigner final : public Signer {
 public:
  explicit RsaSigner(PrivateKey k) : key_(std::move(k)) {}

  Result<std::string> Sign(std::string_view message) const override {
    // Each call has its own context, so a const signer carries no state from one signature to the
    // next.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    auto data = reinterpret_cast<const unsigned char*>(message.data());
    size_t len = 0;
    // The EVP_DigestSign call with a null buffer only asks for the room needed, 256 bytes for a
    // 2048-bit key. pctx belongs to ctx and is not freed separately.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1)
      return Errorf("rsax: sign: {}", OpenSSLError());
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, message.size()) != 1)
      return Errorf("rsax: sign: {}", OpenSSLError());
    // The second call stores the length actually written in len.
    sig.resize(len);
    return sig;
  }

 private:
  PrivateKey key_;
};

}  // namespace

std::string OpenSSLError() {
  // Takes the oldest queued entry; the rest are discarded.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<PrivateKey> ParsePrivateDER(std::string_view der) {
  if (der.empty()) return Err::New("rsax: empty der");
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  // The d2i functions advance the pointer they are given, so p keeps the start for the second
  // attempt.
  const unsigned char* q = p;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size()))) {
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k) {
      ERR_clear_error();
      return PrivateKey(k, PKeyFree{});
    }
  }
  // Drops the errors of the PKCS #8 attempt, so the final message describes the PKCS #1 one.
  ERR_clear_error();
  q = p;
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(der.size()))) {
    return PrivateKey(k, PKeyFree{});
  }
  return Errorf("rsax: cannot parse der: {}", OpenSSLError());
}

Result<std::shared_ptr<const Signer>> CreateSigner(std::string_view pem) {
  if (pem.empty()) return Err::New("rsax: cannot create signer: the key is empty");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Err::New("rsax: cannot create signer: failed to decode private key");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  // The decoded key exists twice, here and in der. Each copy is wiped while it can still be
  // reached: this one before it is freed, der before the parse result is examined, so also on
  // failure.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  auto key = ParsePrivateDER(der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return Wrapf(key.error(), "rsax: cannot create signer");
  // PKCS #8 can hold other algorithms; an EC key parses and is refused only here.
  if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_RSA) return Err::New("rsax: cannot create signer: invalid private key");
  return std::shared_ptr<const Signer>(std::make_shared<RsaSigner>(*key));
}

}  // namespace sentrel::rsax
