// Client certificates of a data center: asked of its registration server through the account
// service, written into a folder of this run that only its owner can enter.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/common/cancel.h"
#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/session/wipe.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "registration/reg_server_handler.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kNoDataCenters = 60;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kRequestFailed = 140;
// Under the shared temporary folder, but private: a fixed name there could be planted or read
// by any other user of the machine.
constexpr const char* kFolderTemplate = "/tmp/nuv_certs_XXXXXX";

std::string Utf8(const Common::String& text) { return Common::ToStdString(text); }
std::string FullText(const Common::Error& error) { return Common::ToStdString(Common::FormatErrorMessage(error)); }

// lstat does not follow links, so a symbolic link at the path does not count as a regular file.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The registration client replaces the file at the path by a rename, which would free the
// earlier key's bytes unwiped. A second name on the earlier file keeps it reachable until the
// request is over: wiped once the new file stands, left as it was when the request failed.
class PreviousFile {
 public:
  // Has to run before the request. link fails if the second name already exists, which is why a
  // leftover is removed first. An empty keep_ leaves the destructor nothing to do, as when no
  // earlier certificate stands at the path.
  explicit PreviousFile(const std::string& path) : keep_(path + ".previous") {
    (void)::unlink(keep_.c_str());  // a leftover of a run that ended abruptly
    if (!IsRegularFile(path) || ::link(path.c_str(), keep_.c_str()) != 0) keep_.clear();
  }
  // Runs when the block around the request ends, by exception too. Until the rename both names
  // lead to the same bytes, so zeroing after a failed request would destroy the certificate still
  // at the path; replaced_ guards against that. The second name is removed in both cases.
  ~PreviousFile() {
    if (keep_.empty()) return;
    std::string problem;
    if (replaced_ && !NuvSession::ZeroFillFile(keep_, problem)) {
      NUV_EVENT(Error, "Failed to wipe the replaced certificate: " << keep_ << " - " << problem);
    }
    (void)::unlink(keep_.c_str());
  }
  // A copy would wipe and remove the same second name again.
  PreviousFile(const PreviousFile&) = delete;
  PreviousFile& operator=(const PreviousFile&) = delete;
  // To be called only once the new file stands at the path, since it allows the destructor to zero
  // the old bytes.
  void Replaced() { replaced_ = true; }

 private:
  std::string keep_;
  bool replaced_ = false;
};

}  // namespace

// Bytes other than ASCII letters, digits, hyphen and underscore become underscores, so the name
// cannot bring a slash into the path. This works per byte: the two UTF-8 bytes of the ü in Zürich
// give nuv_cert_Z__rich.pem. The same name yields the same path each time, so a repeated request
// meets the file of the one before.
Common::String NuvOperations::GenerateTempCertificatePath(const Common::String& folder,
                                                          const Common::String& dataCenterName) {
  std::string safe = Utf8(dataCenterName);
  for (char& c : safe) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return folder + Common::ToString("/nuv_cert_" + safe + ".pem");
}

// Creates the folder at the first request and returns the same one afterwards. The member is set
// only after mkdtemp has succeeded, so a failed attempt is simply made again by the next call.
const std::string& NuvOperations::EnsureCertificateFolder() {
  if (!certificateFolder_.empty()) return certificateFolder_;
  std::string pattern = kFolderTemplate;
  // mkdtemp fills in the six X characters in place, hence the writable copy of the template, and
  // creates the folder with access for its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) {
    Common::Error error(COMMON_LINE_TAG, kRequestFailed, "Failed to create a private folder for certificates");
    error.AddPosixError(errno);
    throw error;
  }
  certificateFolder_ = pattern;
  return certificateFolder_;
}

// Reports a Common::Error or std::exception through the result: it is logged, printed and put into
// errorText, with success left unset. Since success is set last, a result that broke off halfway
// is not mistaken for a complete one.
CertificateResult NuvOperations::GetCertificateForDataCenter(const AccountControl::Account::Ref& account,
                                                             const DataCenterInfo& dataCenter) {
  CertificateResult result;
  try {
    NUV_EVENT(Information,
              "Retrieving certificate for datacenter: " << dataCenter.name << " (" << dataCenter.url << ")");
    ReplUi::Basic::Info("Connecting to Registration Server: " + Utf8(dataCenter.url));
    // The account service names the registration server for this data center; the certificate, the
    // storage address and the account details then all come from that server's handler.
    const AccountControl::RegistrationServerInfo server = account->GetRedirect(dataCenter.id);
    NUV_EVENT(Information, "Registration Server: " << server.Host << ":" << server.Port);
    const std::unique_ptr<Quarry::RegServerHandler> handler = Quarry::GetRegServerHandler(
        server.Host, static_cast<unsigned>(server.Port), server.ClientId, account->GetAccountName());
    if (!handler) {
      result.errorText = Common::ToString("Failed to create Registration Server handler");
      NUV_EVENT(Error, result.errorText);
      return result;
    }
    result.certificatePath = GenerateTempCertificatePath(Common::ToString(EnsureCertificateFolder()), dataCenter.name);
    NUV_EVENT(Information, "Creating certificate at: " << result.certificatePath);
    ReplUi::Basic::Info("Creating storage certificate...");
    {
      PreviousFile previous(Utf8(result.certificatePath));
      handler->CreateAccountCertificate(result.certificatePath);
      // Not reached when the request throws, which leaves the earlier file whole.
      previous.Replaced();
    }
    // Recorded before the next two calls, because either may throw while the new file is already
    // on disk.
    createdCertificates_.push_back(result.certificatePath);
    result.storageAddress = handler->GetDatacenterAddress();
    handler->GetAccountInfo(result.accountDetails);
    NUV_EVENT(Information, "Certificate created successfully");
    NUV_EVENT(Information, "Storage address: " << result.storageAddress);
    ReplUi::Basic::Success("Certificate retrieved successfully");
    result.success = true;
  } catch (const Common::Error& error) {
    // The server is not to blame for a request the user cancelled.
    result.errorText = Common::Cancel::Requested() ? Common::ToString(Common::Cancel::kCancelledText) : error.Text();
    // Log and console show the original error even when errorText was replaced by the cancel text.
    NUV_EVENT(Error, "Certificate retrieval failed: " << error);
    ReplUi::Basic::Error(FullText(error));
  } catch (const std::exception& error) {
    result.errorText = Common::ToString(error.what());
    NUV_EVENT(Error, "Certificate retrieval failed: " << error.what());
    ReplUi::Basic::Error(error.what());
  }
  return result;
}

// Expects the data center list to be loaded and does not fetch it. The session receives the
// certificate only after full success, so a failed request leaves an earlier entry in place.
void NuvOperations::CommandGetCertificate(std::uint64_t dataCenterId) {
  RequireSession("CommandGetCertificate");
  RequireSignIn();
  if (!session_->HasDataCenters()) {
    throw Common::Error(COMMON_LINE_TAG, kNoDataCenters, "No datacenters loaded. Use 'dclist' first.");
  }
  const DataCenterInfo* found = nullptr;
  for (const DataCenterInfo& dc : session_->GetDataCenters()) {
    if (dc.id == dataCenterId) {
      found = &dc;
      break;
    }
  }
  if (found == nullptr) {
    throw Common::Error(COMMON_LINE_TAG, kDataCenterNotFound,
                        "Datacenter not found. Use 'dclist' to see available datacenters.");
  }
  // Works on a copy, so the request below does not depend on the session's list staying as it is.
  const DataCenterInfo dataCenter = *found;
  ReplUi::Basic::Blank();
  ReplUi::Basic::Info("Retrieving certificate for " + Utf8(dataCenter.name) + "...");
  NUV_EVENT(Information, "REPL: Getting certificate for DC " << dataCenterId << " (" << dataCenter.name << ")");
  const CertificateResult result = GetCertificateForDataCenter(session_->GetAccount(), dataCenter);
  // Here the failure recorded in the result becomes an exception with code 140, which is what
  // stops backuptest when it fetches a certificate by itself.
  if (!result.success) {
    ReplUi::Basic::Error("Certificate retrieval failed: " + Utf8(result.errorText));
    throw Common::Error(COMMON_LINE_TAG, kRequestFailed, result.errorText.c_str());
  }
  session_->AddCertificate(dataCenterId, result);
  ReplUi::Basic::Blank();
  ReplUi::Basic::Success("Certificate acquired");
  ReplUi::Basic::PrintKeyValue("Storage Address", Utf8(result.storageAddress));
  ReplUi::Basic::PrintKeyValue("Certificate Path", Utf8(result.certificatePath));
  NUV_EVENT(Information, "REPL: Certificate acquired for DC " << dataCenterId);
}

// Zeroes the file before removing its name, because unlink alone would free the key's bytes
// unwiped and leave no path to reach them. Problems are logged and not thrown; if the wipe fails,
// the file keeps its name.
void NuvOperations::SecureDeleteCertificate(const Common::String& path) {
  const std::string narrow = Utf8(path);
  NUV_EVENT(Information, "Securely deleting certificate: " << narrow);
  std::string problem;
  if (!NuvSession::ZeroFillFile(narrow, problem)) {
    NUV_EVENT(Error, "Exception during certificate deletion: " << problem);
    return;
  }
  if (::unlink(narrow.c_str()) != 0) {
    NUV_EVENT(Error, "Failed to delete certificate: " << narrow);
  } else {
    NUV_EVENT(Information, "Certificate deleted successfully");
  }
}
