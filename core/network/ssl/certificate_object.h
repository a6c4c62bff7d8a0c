#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/string.h"
#include "core/network/ssl/key_data.h"

// An X.509 certificate with an optional private key, over OpenSSL. The storage client builds
// one from the certificate file of a certificate issue and takes its DER bytes, its key and
// its subject. Every failure throws Common::Error of module 3.
namespace Network {

enum FileType { DER = 0, PEM = 1 };

struct ExtensionEntry {
  std::string name;   // short name of the extension's object
  std::string value;  // the value's bytes after its tag and length, up to a NUL
};

template <class T>
class CertIterator {
 public:
  virtual void Next() = 0;
  virtual bool IsValid() const = 0;
  // Null past the last; owned by the iterator until Next() or its end.
  virtual T* Get() = 0;
  virtual const T* Get() const = 0;
  virtual ~CertIterator() = default;
};

class CertificateObject {
 public:
  virtual ~CertificateObject();
  virtual CertificateObject* Clone() const = 0;
  virtual Common::String Name() const = 0;
  virtual bool IsTrusted() const = 0;
  virtual bool IsSelfSigned() const = 0;
  virtual bool IsExpired() const = 0;
  virtual bool HasPrivateKey() const = 0;
  virtual KeyData* GetPrivateKey() const = 0;
  virtual Common::String Path() const = 0;
  virtual void GetCertificate(std::vector<unsigned char>& out, FileType type) const = 0;
  virtual Common::String GetIssuer() const = 0;
  virtual Common::String GetSubject() const = 0;
  virtual std::vector<Common::String> GetSubjectDnsAltNames() const = 0;
  virtual void GetValidityPeriod(long long& notBefore, long long& notAfter) const = 0;
  virtual bool GetHash(std::vector<unsigned char>& out) const = 0;
  virtual int GetPublicKeyLengthBits() const = 0;
  virtual bool GetExtensions(std::vector<ExtensionEntry>& out) const = 0;
  virtual CertIterator<CertificateObject>* GetChainOfTrust() const = 0;
  virtual void AddExtraChainCertificate(const std::vector<unsigned char>& der) = 0;
};

constexpr unsigned int kCertNoPrivateKeyError = 0x303F0;
constexpr unsigned int kCertEmptyKeyError = 0x303FD;
constexpr unsigned int kCertSerializeError = 0x303F5;
constexpr unsigned int kCertCloneError = 0x303F6;
constexpr unsigned int kCertNoOriginError = 0x30406;
constexpr unsigned int kCertGeneralError = 0x30002;

// A new object (owned by the caller) of the DER certificate and the key blob.
CertificateObject* CreateCertificateObject(const std::vector<unsigned char>& der, const KeyData& key);
// The SHA-1 of the certificate's DER: out resized to 20 bytes; X509_digest's result.
int GetCertHash(X509* certificate, std::vector<unsigned char>& out);
// Milliseconds from 1970-01-01 00:00:00 UTC of an ASN.1 UTCTime or GeneralizedTime read as
// UTC, on the Gregorian calendar; throws 0x30002 for other types and malformed texts.
long long ConvertTime(const ASN1_TIME* time);

}  // namespace Network
