/*
 * Wraps an OpenSSL certificate, its private key and its extra chain certificates in one object
 * that can be cloned, exported and asked for names, dates, hash and extensions.
 * CreateCertificateObject decodes the certificate first and the key second, then hands both to a
 * CertificateObjectImpl, which frees them in its destructor. Chain certificates are added
 * afterwards as DER and walked through X509ChainOfTrust, which works on duplicates of its own.
 * ConvertTime and GetCertHash do the work behind the validity period and the hash and can also be
 * called on a bare OpenSSL value.
 */
#include "core/network/ssl/certificate_object.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "core/common/events.h"

namespace Network {

CertificateObject::~CertificateObject() = default;

namespace {

[[noreturn]] void Throw(const Common::LineTag& tag, unsigned int code, const char* text = nullptr) {
  if (text == nullptr) throw Common::Error(tag, code);
  throw Common::Error(tag, code, text);
}

// Each byte becomes one code unit with no UTF-8 decoding, so the bytes C3 A9 give two units. The
// cast keeps bytes above 0x7F from being sign-extended.
Common::String Widen(const char* bytes, size_t count) {
  Common::String out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out += static_cast<unsigned char>(bytes[i]);
  return out;
}

// Decodes DER into a certificate; a failure is the OpenSSL queue, raised as a warning.
X509* DecodeCertificate(const std::vector<unsigned char>& der) {
  // d2i_X509 moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = der.data();
  X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr) return cert;
  Common::Error error = GetSslErrors("CertDeserializer: failed restore certificate from DER data!");
  // Empty input never reaches OpenSSL and so may leave its queue empty; this makes sure that an
  // error is thrown in that case too.
  if (error.IsSuccess()) {
    error = Common::Error(COMMON_LINE_TAG, kSslErrorsCode,
                          "CertDeserializer: failed restore certificate from DER data!: \n");
  }
  Common::Event(Common::EventLevelWarning, error);
  throw error;
}

// 2000 is a leap year, 1900 is not.
bool IsLeap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the first day of year (proleptic Gregorian).
long long DaysBeforeYear(long long year) {
  // Counts year by year, down to negative values before 1970: 1972 gives 730, 1968 gives -731.
  long long days = 0;
  if (year >= 1970) {
    for (long long y = 1970; y < year; ++y) days += IsLeap(y) ? 366 : 365;
  } else {
    for (long long y = year; y < 1970; ++y) days -= IsLeap(y) ? 366 : 365;
  }
  return days;
}

// Both characters must already be known to be digits; nothing is checked here.
int Two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool Digits(const char* p, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

class CertificateObjectImpl;

// Walks the chain on duplicates it owns, so it stays usable after the certificate object it came
// from is gone. The object Get returns belongs to the iterator and lives until Next or the
// iterator's destruction.
class X509ChainOfTrust : public CertIterator<CertificateObject> {
 public:
  explicit X509ChainOfTrust(const std::vector<X509*>& chain) {
    for (X509* c : chain) {
      X509* copy = X509_dup(c);
      // A certificate that cannot be duplicated is left out, so chain_ holds no null.
      if (copy != nullptr) chain_.push_back(copy);
    }
  }
  ~X509ChainOfTrust() override;
  void Next() override;
  bool IsValid() const override { return at_ < chain_.size(); }
  // Defined after CertificateObjectImpl, because it constructs one.
  CertificateObject* Get() override;
  const CertificateObject* Get() const override { return const_cast<X509ChainOfTrust*>(this)->Get(); }

 private:
  std::vector<X509*> chain_;
  size_t at_ = 0;
  std::unique_ptr<CertificateObject> current_;
};

// Owns the certificate, the key and each entry of extra_, and frees them together. The key may be
// null, as it is for the members of a chain; HasPrivateKey tells the two cases apart.
class CertificateObjectImpl : public CertificateObject {
 public:
  CertificateObjectImpl(X509* certificate, EVP_PKEY* key) : certificate_(certificate), key_(key) {}
  ~CertificateObjectImpl() override {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
    for (X509* c : extra_) X509_free(c);
  }

  // Returns a new object that the caller owns. The certificate is duplicated, while the key is
  // encoded to DER and decoded again to get an independent copy. If either key step fails the
  // clone has no key, and no exception is thrown. The extra chain certificates are not carried
  // over.
  CertificateObject* Clone() const override {
    X509* copy = X509_dup(certificate_);
    if (copy == nullptr) Throw(COMMON_LINE_TAG, kCertCloneError);
    EVP_PKEY* key = nullptr;
    if (key_ != nullptr) {
      unsigned char* der = nullptr;
      const int length = i2d_PrivateKey(key_, &der);
      if (length > 0) {
        // Decoding moves p, while der keeps the start of the buffer for the wipe and free below.
        const unsigned char* p = der;
        key = d2i_PrivateKey(EVP_PKEY_get_id(key_), nullptr, &p, length);
      }
      OPENSSL_clear_free(der, length > 0 ? static_cast<size_t>(length) : 0);
      ERR_clear_error();
    }
    return new CertificateObjectImpl(copy, key);
  }

  Common::String Name() const override {
    X509_NAME* subject = X509_get_subject_name(certificate_);
    // The first attribute with a non-empty value wins: a subject without a common name but with OU
    // "ops" and O "lab" is named "ops".
    static const int kOrder[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                                 NID_pkcs9_emailAddress};
    for (int nid : kOrder) {
      char buffer[1024];
      const int length = X509_NAME_get_text_by_OBJ(subject, OBJ_nid2obj(nid), buffer, sizeof buffer);
      // A missing attribute gives -1 and an empty one 0; both move on to the next. The text is cut
      // at 1023 bytes.
      if (length >= 1) return Widen(buffer, std::strlen(buffer));
    }
    ERR_clear_error();
    return Common::String();
  }

  bool IsTrusted() const override { return status_ == X509_V_OK; }
  // Asks whether the certificate could be its own issuer, going by its fields; the signature is
  // not verified.
  bool IsSelfSigned() const override { return X509_check_issued(certificate_, certificate_) == X509_V_OK; }
  bool IsExpired() const override {
    return status_ == X509_V_ERR_CERT_NOT_YET_VALID || status_ == X509_V_ERR_CERT_HAS_EXPIRED;
  }
  bool HasPrivateKey() const override { return key_ != nullptr; }

  // The caller owns the returned key data.
  KeyData* GetPrivateKey() const override {
    if (key_ == nullptr) Throw(COMMON_LINE_TAG, kCertNoPrivateKeyError);
    // The first call only measures; the second writes into a buffer of that size and must report
    // the same length.
    const int length = i2d_PrivateKey(key_, nullptr);
    if (length <= 0) Throw(COMMON_LINE_TAG, kCertEmptyKeyError);
    const KeyData::KeyType type = EVP2KeyType(EVP_PKEY_get_base_id(key_));
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    if (i2d_PrivateKey(key_, &p) != length) Throw(COMMON_LINE_TAG, kCertEmptyKeyError);
    std::unique_ptr<KeyData> blob = KeyData::CreateFromRawData(der, type);
    // Wipes the plain key bytes before the vector gives its memory back.
    OPENSSL_cleanse(der.data(), der.size());
    return blob.release();
  }

  Common::String Path() const override {
    // No object made in this system has an origin that could name its file.
    Throw(COMMON_LINE_TAG, kCertNoOriginError);
  }

  // DER holds the certificate alone; PEM appends the private key when there is one. The result is
  // stored only after encoding has succeeded, so a failed encoding leaves out as it was.
  void GetCertificate(std::vector<unsigned char>& out, FileType type) const override {
    if (type == DER) {
      const int length = i2d_X509(certificate_, nullptr);
      if (length <= 0) {
        Common::Error error(COMMON_LINE_TAG, kCertSerializeError);
        error.AddSuberror(GetSslErrors("Failed to serialize certifiate!"));
        throw error;
      }
      std::vector<unsigned char> der(static_cast<size_t>(length));
      unsigned char* p = der.data();
      if (i2d_X509(certificate_, &p) <= 0) {
        Common::Error error(COMMON_LINE_TAG, kCertSerializeError);
        error.AddSuberror(GetSslErrors("Failed to serialize certificate!"));
        throw error;
      }
      out = std::move(der);
      return;
    }
    if (type != PEM) Throw(COMMON_LINE_TAG, kCertSerializeError);
    std::shared_ptr<BIO> bio = AllocBio(BIO_s_mem());
    if (!bio) Throw(COMMON_LINE_TAG, kCertGeneralError, "Memory BIO was failed to create.");
    if (PEM_write_bio_X509(bio.get(), certificate_) <= 0) {
      Throw(COMMON_LINE_TAG, kCertSerializeError);
    }
    // No cipher and no password are passed, so the key is written unencrypted and the PEM output
    // must be handled as a secret.
    if (HasPrivateKey() && PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
      throw GetSslErrors("Failed to dump PrivateKey to BIO!");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0) Throw(COMMON_LINE_TAG, kCertGeneralError, "Failed to get data from BIO!");
    out.assign(data, data + length);
    // The memory BIO still holds the text, possibly with the key, so it is wiped before it is
    // released.
    OPENSSL_cleanse(data, static_cast<size_t>(length));
  }

  Common::String GetIssuer() const override { return OneLine(X509_get_issuer_name(certificate_)); }
  Common::String GetSubject() const override { return OneLine(X509_get_subject_name(certificate_)); }

  std::vector<Common::String> GetSubjectDnsAltNames() const override {
    std::vector<Common::String> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate_, NID_subject_alt_name, nullptr, nullptr));
    // Having no such extension is not an error and gives an empty list.
    if (names == nullptr) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
      const int length = ASN1_STRING_length(name->d.dNSName);
      // A name with an embedded NUL is a forgery aimed at C string checks: trust none.
      if (std::memchr(bytes, '\0', static_cast<size_t>(length)) != nullptr) {
        // Names already collected are dropped as well. Leaving by break rather than return lets
        // the list of names be freed below.
        out.clear();
        break;
      }
      Common::String wide;
      (void)Common::ConvertFromUtf8(wide, bytes, static_cast<size_t>(length));
      out.push_back(wide);
    }
    GENERAL_NAMES_free(names);
    return out;
  }

  // Both ends are in milliseconds since 1970-01-01, and ConvertTime throws on a time it cannot
  // read.
  void GetValidityPeriod(long long& notBefore, long long& notAfter) const override {
    notBefore = ConvertTime(X509_get0_notBefore(certificate_));
    notAfter = ConvertTime(X509_get0_notAfter(certificate_));
  }

  bool GetHash(std::vector<unsigned char>& out) const override { return GetCertHash(certificate_, out) == 1; }

  int GetPublicKeyLengthBits() const override {
    EVP_PKEY* key = X509_get_pubkey(certificate_);
    // -1 means that the public key could not be decoded. Otherwise the call above took a
    // reference, which is released here.
    if (key == nullptr) return -1;
    const int bits = EVP_PKEY_get_bits(key);
    EVP_PKEY_free(key);
    return bits;
  }

  // Appends to out without clearing it, and returns true when the certificate has at least one
  // extension.
  bool GetExtensions(std::vector<ExtensionEntry>& out) const override {
    const int count = X509_get_ext_count(certificate_);
    for (int i = 0; i < count; ++i) {
      X509_EXTENSION* extension = X509_get_ext(certificate_, i);
      if (extension == nullptr) continue;
      ExtensionEntry entry;
      // A type unknown to OpenSSL gets the short name "UNDEF".
      entry.name = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
      const int length = ASN1_STRING_length(data);
      if (length >= 3) {
        // Skips two bytes, which for a short value are its DER tag and length, and then stops at
        // the first NUL: 04 03 61 62 63 gives "abc". Data under three bytes leaves the value
        // empty.
        const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)) + 2;
        const size_t rest = static_cast<size_t>(length - 2);
        const void* nul = std::memchr(bytes, '\0', rest);
        entry.value.assign(bytes, nul == nullptr ? rest : static_cast<size_t>(static_cast<const char*>(nul) - bytes));
      }
      out.push_back(std::move(entry));
    }
    return count > 0;
  }

  // The caller owns the iterator. Certificates added later do not show up in it.
  CertIterator<CertificateObject>* GetChainOfTrust() const override { return new X509ChainOfTrust(extra_); }

  void AddExtraChainCertificate(const std::vector<unsigned char>& der) override {
    // Decoding throws on bad data before anything is stored, so extra_ keeps its earlier entries
    // and never gets a null.
    X509* cert = DecodeCertificate(der);
    extra_.push_back(cert);
  }

 private:
  static Common::String OneLine(X509_NAME* name) {
    char buffer[256];
    // OpenSSL cuts the line to fit the buffer, so long names come back shortened to at most 255
    // characters.
    if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) {
      return Common::String();
    }
    return Widen(buffer, std::strlen(buffer));
  }

  X509* certificate_;
  EVP_PKEY* key_;
  int status_ = X509_V_OK;
  std::vector<X509*> extra_;
};

X509ChainOfTrust::~X509ChainOfTrust() {
  current_.reset();
  for (X509* c : chain_) X509_free(c);
}

void X509ChainOfTrust::Next() {
  // Drops the object made for the old position, so that the next Get builds one for the new
  // position. Pointers from earlier Get calls end here.
  current_.reset();
  // Stops at the end, where further calls change nothing.
  if (at_ < chain_.size()) ++at_;
}

CertificateObject* X509ChainOfTrust::Get() {
  if (at_ >= chain_.size()) return nullptr;
  // Built on the first request and reused until Next, so repeated calls return the same pointer.
  if (!current_) {
    // The new object frees its certificate and the destructor frees chain_, so each needs a copy
    // of its own.
    X509* copy = X509_dup(chain_[at_]);
    if (copy == nullptr) return nullptr;
    current_ = std::make_unique<CertificateObjectImpl>(copy, nullptr);
  }
  return current_.get();
}

}  // namespace

// The caller owns the result. Unreadable certificate data or an unusable key throws, and no object
// is made.
CertificateObject* CreateCertificateObject(const std::vector<unsigned char>& der, const KeyData& key) {
  X509* cert = DecodeCertificate(der);
  EVP_PKEY* pkey = nullptr;
  try {
    KeyDeserializer decoder(key, false);
    if (!decoder.GetError().IsSuccess()) throw decoder.GetError();
    pkey = decoder.Take();
    if (pkey == nullptr) throw Common::Error(COMMON_LINE_TAG, kSslErrorsCode);
  } catch (...) {
    // Nothing owns the certificate until the object exists, so it is freed here before the error
    // goes on.
    X509_free(cert);
    throw;
  }
  return new CertificateObjectImpl(cert, pkey);
}

int GetCertHash(X509* certificate, std::vector<unsigned char>& out) {
  // X509_digest writes straight into the vector, so it must already have the 20 bytes of a SHA-1
  // digest. The result is 1 on success.
  out.assign(20, 0);
  unsigned int length = 0;
  return X509_digest(certificate, EVP_sha1(), out.data(), &length);
}

// Turns a certificate time into milliseconds since 1970-01-01. The UTCTIME "700102030405Z" is year
// 1970, 1 whole day, 3 h, 4 min and 5 s, which makes 97445 s and returns 97445000. A null time,
// another type or missing digits throw.
long long ConvertTime(const ASN1_TIME* time) {
  if (time == nullptr) Throw(COMMON_LINE_TAG, kCertGeneralError);
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const size_t length = static_cast<size_t>(ASN1_STRING_length(time));
  long long year = 0;
  const char* rest = nullptr;
  size_t restLength = 0;
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
    // Ten digits, YYMMDDhhmm, are the least that is accepted; seconds are optional.
    if (length < 10 || !Digits(text, 10)) Throw(COMMON_LINE_TAG, kCertGeneralError);
    const int yy = Two(text);
    // Two-digit years turn at 50: 49 is 2049, 50 is 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    rest = text + 2;
    restLength = length - 2;
  } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
    // The year has four digits here, so at least twelve are needed.
    if (length < 12 || !Digits(text, 12)) Throw(COMMON_LINE_TAG, kCertGeneralError);
    year = Two(text) * 100 + Two(text + 2);
    rest = text + 4;
    restLength = length - 4;
  } else {
    Throw(COMMON_LINE_TAG, kCertGeneralError);
  }
  // rest: MMDDhhmm[ss]
  const int month = Two(rest);
  // The month picks entries of kMonthDays below, so it must be in range.
  if (month < 1 || month > 12) Throw(COMMON_LINE_TAG, kCertGeneralError);
  const int day = Two(rest + 2);
  const int hour = Two(rest + 4);
  const int minute = Two(rest + 6);
  // Without two more digits the seconds count as 0, as in "7001020304Z".
  const int second = restLength >= 10 && Digits(rest + 8, 2) ? Two(rest + 8) : 0;
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  long long days = DaysBeforeYear(year);
  // Adds the whole months before this one, with the leap day once February has passed: for 1 March
  // 2024 that is 31 + 29 = 60 days.
  for (int m = 1; m < month; ++m) days += kMonthDays[m - 1] + (m == 2 && IsLeap(year) ? 1 : 0);
  days += day - 1;
  const long long seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  return seconds * 1000;
}

}  // namespace Network
