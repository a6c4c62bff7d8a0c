#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"

class ri_file;

// A private key as its key type and its DER bytes, the mapping of key types to OpenSSL's, a
// BIO that reads through a file of the file layer, and the OpenSSL error queue as errors. The
// key type numbers are shared with the storage library.
namespace Network {

constexpr unsigned int kUnknownKeyTypeError = 0x303FC;
constexpr unsigned int kSslErrorsCode = 0x30411;

class KeyData {
 public:
  enum KeyType : uint32_t {
    RSA = 1,
    RSA2 = 2,
    DSA = 3,
    DSA2 = 4,
    DH = 5,
    EC = 6,
  };

  // The blob type followed by raw; null for empty raw. Any type value is accepted.
  static std::unique_ptr<KeyData> CreateFromRawData(const std::vector<unsigned char>& raw, KeyType type);

  // The key bytes; whether the blob is non-empty.
  virtual bool GetData(std::vector<unsigned char>& out) const = 0;
  virtual KeyType GetAlgorithm() const = 0;
  // The whole blob: type (4 bytes, little-endian) and key bytes.
  virtual void Serialize(std::vector<unsigned char>& out) const = 0;
  virtual ~KeyData();
};

// Throw Common::Error 0x303FC for an unmapped value.
int KeyType2EVP(KeyData::KeyType type);
KeyData::KeyType EVP2KeyType(int evp);

// Decodes the key of a blob. The error member tells a decoding failure (raised as a warning
// event); only an unmapped key type throws.
class KeyDeserializer {
 public:
  KeyDeserializer(const KeyData& key, bool publicKey);
  ~KeyDeserializer();
  KeyDeserializer(const KeyDeserializer&) = delete;
  KeyDeserializer& operator=(const KeyDeserializer&) = delete;

  const Common::Error& GetError() const { return error_; }
  // Hands the key over (null when none was decoded).
  EVP_PKEY* Take();

 private:
  EVP_PKEY* key_ = nullptr;
  Common::Error error_;
};

std::shared_ptr<BIO> AllocBio(const BIO_METHOD* method);
// A BIO reading through file, which must outlive it; empty when none can be made.
std::shared_ptr<BIO> File2Bio(ri_file* file);

// count bytes as 2 * count upper-case hexadecimal digits and a NUL.
void ByteToStr(unsigned long count, const unsigned char* bytes, char* out);

// error with the calling thread's OpenSSL queue as its cause chain, oldest entry first; the
// queue is empty afterwards.
[[nodiscard]] Common::Error RaiseSslError(const Common::Error& error);
// One 0x30411 error whose text is prefix, ": \n" and one line per queued entry; success when
// the queue is empty.
[[nodiscard]] Common::Error GetSslErrors(const std::string& prefix);

}  // namespace Network

extern const ErrorMetaclass _ErrorMetaclass_MakeSSLError;
