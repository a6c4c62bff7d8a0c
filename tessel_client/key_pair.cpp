/*
 * Keeps an RSA key pair as PEM text, signs with its private half and builds the sign-in string
 * from that signature. The private key is parsed anew for each signature, so a malformed PEM goes
 * unnoticed on loading and fails on the first signing. Pairs are handed out as raw pointers: each
 * one loaded or copied must be released with DeleteKeyPair. MakeRsaPublicKey stands apart and
 * turns a modulus and exponent into PEM.
 */
#include "tessel_client/key_pair.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "tessel_client/replies.h"
#include "tessel_client/requests.h"
#include "tessel_client/settings.h"

extern "C" struct jex_keypair_t {
  std::string privateKey;
  std::string publicKey;
};

namespace tessel {

namespace {

// The whole error queue is cleared after reading, so a later failure cannot report this one. With
// an empty queue the fixed text is used.
std::string LastCryptoError() {
  unsigned long e = ERR_peek_last_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? buf : "RSA failure";
}

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

RsaException::RsaException() : std::runtime_error(LastCryptoError()) {}

jex_keypair_t* LoadKeyPair(const std::string& private_pem, const std::string& public_pem) {
  return new jex_keypair_t{private_pem, public_pem};
}

jex_keypair_t* CopyKeyPair(const jex_keypair_t* pair) {
  if (!pair) return nullptr;
  return LoadKeyPair(pair->privateKey, pair->publicKey);
}

void DeleteKeyPair(jex_keypair_t* pair) {
  if (!pair) return;
  // The private key is wiped before its memory goes back.
  OPENSSL_cleanse(pair->privateKey.data(), pair->privateKey.size());
  delete pair;
}

std::string SignMessageWithPrivateKey(const jex_keypair_t* pair, const std::string& message) {
  if (!pair) throw std::invalid_argument("key pair is null");
  // The BIO reads the pair's own memory without a copy, so the pair must stay alive and unchanged
  // until the key is parsed.
  Bio bio(BIO_new_mem_buf(pair->privateKey.data(), static_cast<int>(pair->privateKey.size())));
  if (!bio) throw RsaException();
  // Without a callback, a non-null last argument serves as the passphrase, which keeps OpenSSL
  // from prompting on the terminal.
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) throw RsaException();
  MdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_get_digestbyname("SHA256");
  size_t len = 0;
  // The call to Final with a null buffer only asks for the size: 256 bytes for a 2048-bit RSA key.
  if (!ctx || !md || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
    throw RsaException();
  std::string sig(len, '\0');
  size_t produced = len;
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &produced) != 1 || produced != len)
    throw RsaException();
  return sig;
}

std::string MakeRsaPublicKey(const std::string& modulus, const std::string& exponent) {
  std::string n = Base64UrlDecode(modulus);
  std::string e = Base64UrlDecode(exponent);
  // The bytes are read as a big-endian number: the exponent AQAB decodes to 01 00 01, which is
  // 65537.
  Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  Bn be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  if (!bn || !be) throw RsaException();
  // The builder keeps references to bn and be until OSSL_PARAM_BLD_to_param, so both must outlive
  // that call.
  std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    throw RsaException();
  std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    throw RsaException();
  PKey key(raw);
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) throw RsaException();
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  // The data belongs to the BIO and has no closing null, so it is copied by length before `out`
  // frees it.
  return std::string(data, static_cast<size_t>(len));
}

std::string PrepareAuthStringForPkiAuth(const jex_keypair_t* pair) {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> draw(0, 65535);
  uint32_t n;
  // Drawing again on 65535 keeps n + 1 within 16 bits: 0 gives 1 and 65534 gives 65535.
  do n = draw(device);
  while (n == 65535);
  std::string message = GlobalSettings.unitName + ":" + std::to_string(n + 1);
  return Base64Encode(message) + "." + Base64Encode(SignMessageWithPrivateKey(pair, message));
}

jex_keypair_t* LoadKeysFromDir(const std::string& folder) {
  return LoadKeyPair(ReadWhole(folder + "/shared.prv"), ReadWhole(folder + "/shared.pub"));
}

}  // namespace tessel
