#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "account_control/account.h"
#include "core/common/string.h"
#include "nuv_tool/session/records.h"
#include "tessel_client/facade/jex_wrappers.h"

namespace NuvSession {

// The state of one interactive run: the signed-in account, its data centers, one certificate
// per data center and the files to wipe, the agent client, and the storage time-outs. Used on
// the loop's thread only; it has no lock.
class Session {
 public:
  Session();
  // Wipes every listed certificate file first.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool IsAuthenticated() const { return account_ != nullptr; }
  bool HasDataCenters() const { return !dataCenters_.empty(); }
  bool HasCertificate(std::uint64_t dataCenterId) const { return certificates_.count(dataCenterId) != 0; }

  AccountControl::Account::Ref GetAccount() const { return account_; }
  const AccountControl::AccountInfo& GetAccountInfo() const { return accountInfo_; }
  const std::vector<DataCenterInfo>& GetDataCenters() const { return dataCenters_; }
  // Throws Common::Error 42 when none is cached for the id.
  const CertificateResult& GetCertificate(std::uint64_t dataCenterId) const;
  // Made on first use: sets up the agent library's log channel, then takes the shared client.
  std::shared_ptr<Jex::Client> GetTesselClient();

  void SetAccount(AccountControl::Account::Ref account, const AccountControl::AccountInfo& info);
  void SetDataCenters(const std::vector<DataCenterInfo>& dataCenters);
  // Replaces an earlier result for the id; the path is listed for wiping each time.
  void AddCertificate(std::uint64_t dataCenterId, const CertificateResult& result);
  // Back to not signed in; the time-outs stay.
  void ClearSession();
  void CleanupCertificates();

  std::uint32_t GetReadWriteTimeoutMs() const { return readWriteTimeoutMs_; }
  std::uint32_t GetOpenCloseTimeoutMs() const { return openCloseTimeoutMs_; }
  void SetTimeoutSeconds(std::uint32_t seconds);

  // The paths still to wipe, in the order they were listed.
  const std::vector<Common::String>& WipeList() const { return wipeList_; }

 private:
  AccountControl::Account::Ref account_;
  AccountControl::AccountInfo accountInfo_;
  std::vector<DataCenterInfo> dataCenters_;
  std::map<std::uint64_t, CertificateResult> certificates_;
  std::shared_ptr<Jex::Client> tesselClient_;
  std::vector<Common::String> wipeList_;
  std::uint32_t readWriteTimeoutMs_ = 30000;
  std::uint32_t openCloseTimeoutMs_ = 30000;
};

}  // namespace NuvSession
