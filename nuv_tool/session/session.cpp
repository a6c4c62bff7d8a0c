#include "nuv_tool/session/session.h"

#include <unistd.h>

#include <exception>

#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/session/wipe.h"
#include "tessel_client/facade/tessel.h"

namespace NuvSession {

namespace {
constexpr unsigned kCertificateNotFound = 42;
}

Session::Session() { NUV_EVENT(Information, "Session created with timeout: " << readWriteTimeoutMs_ / 1000 << "s"); }

Session::~Session() {
  CleanupCertificates();
  NUV_EVENT(Information, "Session destroyed");
}

const CertificateResult& Session::GetCertificate(std::uint64_t dataCenterId) const {
  const auto found = certificates_.find(dataCenterId);
  if (found == certificates_.end()) {
    const std::string text = "Certificate not found for datacenter ID: " + std::to_string(dataCenterId);
    throw Common::Error(COMMON_LINE_TAG, kCertificateNotFound, text.c_str());
  }
  return found->second;
}

std::shared_ptr<Jex::Client> Session::GetTesselClient() {
  if (tesselClient_) return tesselClient_;
  NUV_EVENT(Information, "Initializing Tessel client (first use)");
  Ostro::Tessel::SetupTesselLogging("nuv_tool");
  tesselClient_ = Ostro::Tessel::GetClient();
  NUV_DETAIL(Information, "Tessel client initialized and cached");
  return tesselClient_;
}

void Session::SetAccount(AccountControl::Account::Ref account, const AccountControl::AccountInfo& info) {
  account_ = std::move(account);
  accountInfo_ = info;
  NUV_EVENT(Information, "Session: Account set - " << accountInfo_.Subscription.Name);
}

void Session::SetDataCenters(const std::vector<DataCenterInfo>& dataCenters) {
  dataCenters_ = dataCenters;
  NUV_EVENT(Information, "Session: " << dataCenters_.size() << " datacenter(s) loaded");
}

void Session::AddCertificate(std::uint64_t dataCenterId, const CertificateResult& result) {
  certificates_[dataCenterId] = result;
  wipeList_.push_back(result.certificatePath);
  NUV_EVENT(Information, "Session: Certificate cached for DC " << dataCenterId);
}

void Session::ClearSession() {
  NUV_EVENT(Information, "Clearing session state");
  account_.reset();
  accountInfo_ = AccountControl::AccountInfo();
  dataCenters_.clear();
  CleanupCertificates();
  certificates_.clear();
  tesselClient_.reset();
}

void Session::CleanupCertificates() {
  if (wipeList_.empty()) return;
  NUV_EVENT(Information, "Cleaning up " << wipeList_.size() << " certificate file(s)");
  for (const Common::String& path : wipeList_) {
    const std::string narrow = Common::ToStdString(path);
    std::string problem;
    if (!ZeroFillFile(narrow, problem)) {
      NUV_EVENT(Error, "Failed to delete certificate: " << narrow << " - " << problem);
      continue;
    }
    // Whether the file was still there is of no interest: it is gone either way.
    (void)::unlink(narrow.c_str());
    NUV_DETAIL(Information, "Deleted certificate: " << narrow);
  }
  wipeList_.clear();
}

void Session::SetTimeoutSeconds(std::uint32_t seconds) {
  readWriteTimeoutMs_ = seconds * 1000;
  openCloseTimeoutMs_ = seconds * 1000;
  NUV_EVENT(Information, "Session: Timeout set to " << seconds << " seconds");
}

}  // namespace NuvSession
