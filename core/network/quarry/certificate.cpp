/*
 * Turns a PEM file with a certificate and its private key into a certificate object, and copies
 * such an object into the bytes that CertAuth keeps. Loading reads both parts, checks that they
 * belong together and encodes them as DER, from which the object is built. Failures are thrown,
 * never returned as null. CertAuth::KeyType reads the blob that CertAuth::Load fills, so Load has
 * to succeed first.
 */
#include "core/network/quarry/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/common/error.h"
#include "core/common/message_table.h"
#include "core/network/ssl/key_data.h"

namespace Quarry {

namespace {

constexpr unsigned int kBadCertificate = 0x303EB;
constexpr unsigned int kBadKey = 0x303F0;

[[noreturn]] void RaiseSsl(Common::LineTag tag, unsigned int code) {
  throw Network::RaiseSslError(Common::Error(tag, code));
}

// The file is read by a program without anybody to type a pass phrase: OpenSSL's own fallback
// would prompt on the controlling terminal and block. Refusing makes an encrypted key fail.
int RefusePassPhrase(char*, int, int, void*) { return -1; }

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Given a null pointer, the i2d functions allocate the output themselves and return its length, or
// zero or less on failure. The buffer may hold a private key, so it is cleared before it is freed.
template <class T, class Encode>
std::vector<unsigned char> ToDer(T* object, Encode encode, unsigned int code) {
  unsigned char* bytes = nullptr;
  const int length = encode(object, &bytes);
  if (length <= 0) RaiseSsl(COMMON_LINE_TAG, code);
  std::vector<unsigned char> out(bytes, bytes + length);
  OPENSSL_clear_free(bytes, static_cast<size_t>(length));
  return out;
}

}  // namespace

std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file& file) {
  std::shared_ptr<BIO> bio = Network::File2Bio(&file);
  if (!bio) throw Common::Error(COMMON_LINE_TAG, kBadCertificate);

  std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(bio.get(), nullptr, RefusePassPhrase, nullptr));
  if (!certificate) RaiseSsl(COMMON_LINE_TAG, kBadCertificate);

  // The key may come before the certificate: search it from the start.
  (void)file.Seek(0);
  // The PEM reader skips blocks of other kinds, so a certificate in front of the key does no harm.
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassPhrase, nullptr));
  if (!key) RaiseSsl(COMMON_LINE_TAG, kBadKey);

  if (X509_check_private_key(certificate.get(), key.get()) != 1) RaiseSsl(COMMON_LINE_TAG, kBadCertificate);

  const std::vector<unsigned char> certificateDer = ToDer(certificate.get(), i2d_X509, kBadCertificate);
  std::vector<unsigned char> keyDer = ToDer(key.get(), i2d_PrivateKey, kBadKey);
  const Network::KeyData::KeyType type = Network::EVP2KeyType(EVP_PKEY_get_base_id(key.get()));
  std::unique_ptr<Network::KeyData> keyData = Network::KeyData::CreateFromRawData(keyDer, type);
  // Wiped before the result is checked, so a refused key does not stay in this buffer either.
  OPENSSL_cleanse(keyDer.data(), keyDer.size());
  if (!keyData) throw Common::Error(COMMON_LINE_TAG, kBadKey);
  return std::unique_ptr<Network::CertificateObject>(Network::CreateCertificateObject(certificateDer, *keyData));
}

void CertAuth::Load(const Network::CertificateObject& certificate) {
  if (!certificate.HasPrivateKey())
    throw Common::Error(COMMON_LINE_TAG, 0x4001F, GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_NO_PRIVATE_KEY));
  std::unique_ptr<Network::KeyData> key(certificate.GetPrivateKey());
  certificate.GetCertificate(certificateDer, Network::DER);
  if (key) key->Serialize(keyBlob);
  // KeyType reads bytes 0 to 3, so a blob of three bytes is refused and four are the least
  // accepted.
  if (!key || keyBlob.size() <= 3)
    throw Common::Error(COMMON_LINE_TAG, 0x4000D, GetTextFromMessageFile(TEXT_QUARRY_QUARRYCLIENT_ERR_NO_PRIVATE_KEY));
}

// The first four bytes of the blob, lowest first, whatever the machine's byte order: 06 02 00 00
// gives 0x206, or 518.
int CertAuth::KeyType() const {
  return static_cast<int>(static_cast<uint32_t>(keyBlob[0]) | static_cast<uint32_t>(keyBlob[1]) << 8 |
                          static_cast<uint32_t>(keyBlob[2]) << 16 | static_cast<uint32_t>(keyBlob[3]) << 24);
}

}  // namespace Quarry
