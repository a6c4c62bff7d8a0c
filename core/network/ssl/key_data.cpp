#include "core/network/ssl/key_data.h"

#include <openssl/err.h>

#include <cstring>
#include <mutex>

#include "core/common/events.h"
#include "core/file/file.h"
#include "core/network/ssl/error_fields.h"

using ErrorData = Common::Error::ErrorData;
namespace Fields = Ostro::ErrorFields;

namespace {

bool Is(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

enum { kErrorString, kFile, kData };

unsigned long long SslNumber(const ErrorData* b, const char* name) {
  if (Is(name, "SSLErrorCode")) return Fields::Number(b);
  if (Is(name, "Line")) return Fields::SecondNumber(b);
  return _ErrorDefaultGetNumber(b, name);
}
const char* SslAString(const ErrorData* b, const char* name) {
  if (Is(name, "ErrorString")) return Fields::NarrowAt(b, kErrorString);
  if (Is(name, "File")) return Fields::NarrowAt(b, kFile);
  if (Is(name, "Data")) return Fields::NarrowAt(b, kData);
  return _ErrorDefaultGetAString(b, name);
}
const char* SslFields(const ErrorData*) { return "SSLErrorCode,ErrorString,File,Line,Data,$module"; }

Fields::Text N(const char* text) {
  return Fields::Narrow(text == nullptr ? "" : text, text == nullptr ? 0 : std::strlen(text));
}

class KeyDataImpl : public Network::KeyData {
 public:
  explicit KeyDataImpl(std::vector<unsigned char> blob) : blob_(std::move(blob)) {}
  bool GetData(std::vector<unsigned char>& out) const override {
    out.assign(blob_.size() > 4 ? blob_.begin() + 4 : blob_.end(), blob_.end());
    return !blob_.empty();
  }
  KeyType GetAlgorithm() const override {
    if (blob_.size() < 4) return static_cast<KeyType>(0);
    return static_cast<KeyType>(blob_[0] | blob_[1] << 8 | blob_[2] << 16 | static_cast<uint32_t>(blob_[3]) << 24);
  }
  void Serialize(std::vector<unsigned char>& out) const override { out = blob_; }

 private:
  std::vector<unsigned char> blob_;
};

// ---- the "ri_file" BIO ----

ri_file* FileOf(BIO* bio) { return static_cast<ri_file*>(BIO_get_data(bio)); }

int FileGets(BIO* bio, char* buffer, int size) {
  if (size <= 1) return 0;
  ri_file* file = FileOf(bio);
  size_t read = 0;
  file->Read(buffer, static_cast<size_t>(size - 1), read);
  if (read == 0 || buffer[0] == '\0') return 0;
  size_t kept = read;
  if (const void* lf = std::memchr(buffer, '\n', read)) {
    kept = static_cast<size_t>(static_cast<const char*>(lf) - buffer) + 1;
  }
  buffer[kept] = '\0';
  const size_t length = std::strlen(buffer);
  // The bytes after the line go back to the file, so the next read starts right after it.
  if (length < read) (void)file->SeekRel(-static_cast<int64_t>(read - length));
  return static_cast<int>(length);
}

int FileRead(BIO* bio, char* buffer, int size) {
  if (size <= 0) return 0;
  size_t read = 0;
  FileOf(bio)->Read(buffer, static_cast<size_t>(size), read);
  return static_cast<int>(read);
}

long FileCtrl(BIO* bio, int command, long number, void*) {
  switch (command) {
    case BIO_C_FILE_SEEK:
      return static_cast<long>(FileOf(bio)->Seek(number));
    case BIO_C_FILE_TELL:
      return static_cast<long>(FileOf(bio)->SeekRel(0));
    default:
      return -1;
  }
}

std::mutex& MethodLock() {
  static std::mutex lock;
  return lock;
}

BIO_METHOD* FileMethod() {
  // Made once and shared read-only; a failed attempt is tried again by the next call.
  static BIO_METHOD* method = nullptr;
  std::lock_guard<std::mutex> lock(MethodLock());
  if (method != nullptr) return method;
  BIO_METHOD* made = BIO_meth_new(BIO_TYPE_FILE, "ri_file");
  if (made == nullptr) return nullptr;
  if (BIO_meth_set_gets(made, FileGets) != 1 || BIO_meth_set_read(made, FileRead) != 1 ||
      BIO_meth_set_ctrl(made, FileCtrl) != 1) {
    BIO_meth_free(made);
    return nullptr;
  }
  method = made;
  return method;
}

}  // namespace

const ErrorMetaclass _ErrorMetaclass_MakeSSLError = {_ErrorDefaultDestructor,
                                                     _ErrorDefaultMakeCopy,
                                                     _ErrorDefaultGetText_WString,
                                                     SslNumber,
                                                     SslAString,
                                                     _ErrorDefaultGetWString,
                                                     SslFields};

namespace Network {

KeyData::~KeyData() = default;

std::unique_ptr<KeyData> KeyData::CreateFromRawData(const std::vector<unsigned char>& raw, KeyType type) {
  if (raw.empty()) return nullptr;
  std::vector<unsigned char> blob(4 + raw.size());
  const auto t = static_cast<uint32_t>(type);
  blob[0] = static_cast<unsigned char>(t);
  blob[1] = static_cast<unsigned char>(t >> 8);
  blob[2] = static_cast<unsigned char>(t >> 16);
  blob[3] = static_cast<unsigned char>(t >> 24);
  std::memcpy(blob.data() + 4, raw.data(), raw.size());
  return std::make_unique<KeyDataImpl>(std::move(blob));
}

int KeyType2EVP(KeyData::KeyType type) {
  switch (type) {
    case KeyData::RSA:
    case KeyData::RSA2:
      return EVP_PKEY_RSA;
    case KeyData::DSA:
    case KeyData::DSA2:
      return EVP_PKEY_DSA;
    case KeyData::DH:
      return EVP_PKEY_DH;
    case KeyData::EC:
      return EVP_PKEY_EC;
  }
  throw Common::Error(COMMON_LINE_TAG, kUnknownKeyTypeError);
}

KeyData::KeyType EVP2KeyType(int evp) {
  switch (evp) {
    case EVP_PKEY_RSA:
      return KeyData::RSA;
    case EVP_PKEY_DSA:
      return KeyData::DSA;
    case EVP_PKEY_DH:
      return KeyData::DH;
    case EVP_PKEY_EC:
      return KeyData::EC;
    default:
      throw Common::Error(COMMON_LINE_TAG, kUnknownKeyTypeError);
  }
}

KeyDeserializer::KeyDeserializer(const KeyData& key, bool publicKey) {
  std::vector<unsigned char> bytes;
  if (!key.GetData(bytes) || bytes.empty()) return;
  const int type = KeyType2EVP(key.GetAlgorithm());
  const unsigned char* p = bytes.data();
  const long length = static_cast<long>(bytes.size());
  // Decoded into a new object: OpenSSL's handling of one passed in differs between its
  // decoders, and an object it neither reuses nor frees would leak.
  key_ = publicKey ? d2i_PublicKey(type, nullptr, &p, length) : d2i_PrivateKey(type, nullptr, &p, length);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (key_ == nullptr) {
    error_ = GetSslErrors(publicKey ? "KeyDeserializer: failed restore public key from DER data!"
                                    : "KeyDeserializer: failed restore private key from DER data!");
    if (error_.IsSuccess()) error_ = Common::Error(COMMON_LINE_TAG, kSslErrorsCode);
    Common::Event(Common::EventLevelWarning, error_);
  }
}

KeyDeserializer::~KeyDeserializer() { EVP_PKEY_free(key_); }

EVP_PKEY* KeyDeserializer::Take() {
  if (!error_.IsSuccess()) return nullptr;
  EVP_PKEY* key = key_;
  key_ = nullptr;
  return key;
}

std::shared_ptr<BIO> AllocBio(const BIO_METHOD* method) {
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  return std::shared_ptr<BIO>(bio, BIO_free);
}

std::shared_ptr<BIO> File2Bio(ri_file* file) {
  BIO_METHOD* method = FileMethod();
  if (method == nullptr) return nullptr;
  std::shared_ptr<BIO> bio = AllocBio(method);
  if (!bio) return nullptr;
  BIO_set_data(bio.get(), file);
  BIO_set_init(bio.get(), 1);
  return bio;
}

void ByteToStr(unsigned long count, const unsigned char* bytes, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned long i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * count] = '\0';
}

Common::Error RaiseSslError(const Common::Error& error) {
  std::vector<Common::Error> blocks;
  const char* file = nullptr;
  int line = 0;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags); code != 0;
       code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    const char* reason = ERR_reason_error_string(code);
    Common::String message;
    if (reason != nullptr) {
      for (const char* p = reason; *p != '\0'; ++p) message += static_cast<unsigned char>(*p);
    }
    blocks.push_back(Fields::Make(
        COMMON_LINE_TAG, kSslErrorsCode, &_ErrorMetaclass_MakeSSLError, reason == nullptr ? nullptr : message.c_str(),
        code, static_cast<unsigned long long>(line), {N(text), N(file), N((flags & ERR_TXT_STRING) ? data : "")}));
  }
  // Chained from the newest back to the oldest, so no recursion follows the queue.
  Common::Error chain;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    Common::Error block = *it;
    if (!chain.IsSuccess()) block.AddSuberror(chain);
    chain = block;
  }
  Common::Error result = error;
  // With an empty queue this leaves the error without a cause; success stays success.
  if (!result.IsSuccess()) result.AddSuberror(chain);
  Common::Event(Common::EventLevelDebug, result);
  return result;
}

Common::Error GetSslErrors(const std::string& prefix) {
  unsigned long code = ERR_get_error();
  if (code == 0) return Common::Error();
  std::string text = prefix + ": \n";
  for (; code != 0; code = ERR_get_error()) {
    char line[120];
    ERR_error_string_n(code, line, sizeof line);
    text += line;
    text += '\n';
  }
  return Common::Error(COMMON_LINE_TAG, kSslErrorsCode, text.c_str());
}

}  // namespace Network
