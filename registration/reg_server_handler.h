#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "core/common/string.h"

namespace XmlRpc {
class Value;
}

// The client of one data center's registration server, which issues the client certificates
// of the storage and tells the storage address and the account's figures.
namespace Quarry {

struct AccountInfo {
  int64_t ExpirationTime = 0;  // seconds since 1970 UTC
  int64_t FullAccessExpirationTime = 0;
  int64_t ReadOnlyExpirationTime = 0;
  int32_t FileCount = 0;
  int64_t QuotaBytes = 0;
};

class RegServerHandler {
 public:
  // Certificate name to its attribute text ("name=value;\t" per attribute, names in byte order).
  using CertificateListType = std::multimap<Common::String, Common::String>;

  // Writes a new certificate and its private key (both PEM) to the path; an earlier file at
  // the path stays as it was unless the new pair is complete. Throws Common::Error.
  virtual void CreateAccountCertificate(const Common::String& certificatePath) = 0;
  virtual void GetCertificateList(CertificateListType& list) = 0;
  virtual void RevokeCertificate(const Common::String& serial) = 0;
  virtual void ForgetCertificate(const Common::String& name) = 0;
  virtual Common::String GetDatacenterAddress() = 0;
  virtual void GetAccountInfo(AccountInfo& info) = 0;
  // Closes and drops every pooled connection; the handler stays usable.
  virtual void Shutdown() = 0;
  virtual ~RegServerHandler();
};

// A new handler; no connection is opened yet.
std::unique_ptr<RegServerHandler> GetRegServerHandler(const Common::String& host, unsigned int port,
                                                      const Common::String& clientId,
                                                      const Common::String& accountName);

// Seconds since 1970 UTC of an XML-RPC date-time text (19980717T14:08:55), independent of the
// process's time zone; days out of range roll over as a calendar would (30 February is
// 1 March). Throws Common::Error 0x980373 for a text shorter than 17 characters or with a
// non-digit where a digit belongs.
time_t GetTimeFromISO8601(const std::string& text);

// Adds the named certificates of a list reply to list (the reading step of GetCertificateList, on its own
// for the fuzz target). Throws XmlRpc::TypeException for values of another shape and
// Common::Error 0x980514 for text that is not UTF-8.
void ReadCertificateList(const XmlRpc::Value& reply, RegServerHandler::CertificateListType& list);

namespace Utils {
// UTF-8 up to its first NUL; throws Common::Error 0x980514 for invalid UTF-8.
Common::String ConvertString(const std::string& text);
// Throws Common::Error 0x980515 when the text cannot be converted.
std::string ConvertString(const Common::String& text);
}  // namespace Utils

}  // namespace Quarry
