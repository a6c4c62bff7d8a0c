/*
 * Declares the storage interface for updates, approval statuses, CVE links and install reports,
 * and the SQL class that implements it. The caller passes one transaction to as many operations as
 * it needs and alone decides whether their combined work is kept, so several calls can form one
 * atomic change. Operations that produce a value return it or an error in a Result, the others
 * return an Err that tests true on failure. DataProvider adds two operations that can be reached
 * only through the concrete type.
 */
#pragma once
// The SQL repository of patch management over the tables of database/. Every operation runs
// in the caller's transaction and never begins, commits or rolls back itself. The context of
// an operation is the request logger it logs through.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sentrel/internal/log/log.h"
#include "sentrel/internal/pmupdates/model/model.h"
#include "sentrel/internal/sqlx/sqlx.h"

namespace sentrel::pmupdates {

using Ctx = log::Logger;

// Identifies one install report by row id and date, without its items. Ids in
// updates_install_report start at 1, so the default ID of 0 matches no stored report.
struct LastReport {
  std::uint64_t ID = 0;
  clock::Time Date;
};

class UpdatesRepository {
 public:
  virtual ~UpdatesRepository() = default;
  // The list is taken by value, so an implementation can alter or move its own copy without
  // touching the caller's.
  virtual Result<std::vector<std::uint64_t>> AddUpdates(const Ctx&, sqlx::Tx&, std::vector<Update> updates) = 0;
  virtual Err AddUserApprovalStatus(const Ctx&, sqlx::Tx&, const std::vector<std::uint64_t>& ids,
                                    const UserApprovalStatus& status) = 0;
  // The list is a mutable reference, so its elements may differ after the call. A caller that
  // still needs the old values has to copy them first.
  virtual Err ChangeUpdates(const Ctx&, sqlx::Tx&, std::vector<Update>& updates) = 0;
  virtual Err ChangeUserApprovalStatus(const Ctx&, sqlx::Tx&, const std::vector<std::uint64_t>& ids,
                                       const UserApprovalStatus& status) = 0;
  virtual Err CreateUpdateInstallReport(const Ctx&, sqlx::Tx&, const UpdateInstallReport& report) = 0;
  virtual Result<std::vector<ApprovedUpdate>> GetApprovedUpdates(const Ctx&, sqlx::Tx&, const UpdateType& type,
                                                                 const UserApprovalStatus& status,
                                                                 bool lastScanOnly) = 0;
  virtual Result<std::vector<std::uint64_t>> GetAvailableUpdateIDs(const Ctx&, sqlx::Tx&) = 0;
  // The schema links CVEs and updates many to many, so one update can appear under several keys.
  virtual Result<std::map<std::string, std::vector<Update>>> GetCVEtoUpdate(const Ctx&, sqlx::Tx&) = 0;
  virtual Result<LastReport> GetLastReportInfo(const Ctx&, sqlx::Tx&) = 0;
  virtual Result<UpdateInstallReport> GetLastUpdateInstallReport(const Ctx&, sqlx::Tx&) = 0;
  virtual Result<std::vector<UpdateInstallReport>> GetUpdateInstallReports(const Ctx&, sqlx::Tx&,
                                                                           std::uint64_t limit) = 0;
  // With neither ids nor a type in the filter, all stored updates come back.
  virtual Result<std::vector<Update>> GetUpdates(const Ctx&, sqlx::Tx&, const UpdateFilter& filter) = 0;
  virtual Result<std::vector<Update>> GetUpdatesByType(const Ctx&, sqlx::Tx&, const UpdateType& type) = 0;
};

class DataProvider : public UpdatesRepository {
 public:
  Result<std::vector<std::uint64_t>> AddUpdates(const Ctx&, sqlx::Tx&, std::vector<Update> updates) override;
  Err AddUserApprovalStatus(const Ctx&, sqlx::Tx&, const std::vector<std::uint64_t>& ids,
                            const UserApprovalStatus& status) override;
  Err ChangeUpdates(const Ctx&, sqlx::Tx&, std::vector<Update>& updates) override;
  Err ChangeUserApprovalStatus(const Ctx&, sqlx::Tx&, const std::vector<std::uint64_t>& ids,
                               const UserApprovalStatus& status) override;
  Err CreateUpdateInstallReport(const Ctx&, sqlx::Tx&, const UpdateInstallReport& report) override;
  Result<std::vector<ApprovedUpdate>> GetApprovedUpdates(const Ctx&, sqlx::Tx&, const UpdateType& type,
                                                         const UserApprovalStatus& status, bool lastScanOnly) override;
  Result<std::vector<std::uint64_t>> GetAvailableUpdateIDs(const Ctx&, sqlx::Tx&) override;
  Result<std::map<std::string, std::vector<Update>>> GetCVEtoUpdate(const Ctx&, sqlx::Tx&) override;
  Result<LastReport> GetLastReportInfo(const Ctx&, sqlx::Tx&) override;
  Result<UpdateInstallReport> GetLastUpdateInstallReport(const Ctx&, sqlx::Tx&) override;
  Result<std::vector<UpdateInstallReport>> GetUpdateInstallReports(const Ctx&, sqlx::Tx&, std::uint64_t limit) override;
  Result<std::vector<Update>> GetUpdates(const Ctx&, sqlx::Tx&, const UpdateFilter& filter) override;
  Result<std::vector<Update>> GetUpdatesByType(const Ctx&, sqlx::Tx&, const UpdateType& type) override;

  // Not part of UpdatesRepository, so code that holds only the interface cannot call it. reportId
  // is the value that installation_status rows carry in install_report_id.
  Result<std::vector<UpdateInstallReportItem>> GetUpdateInstallReportItems(const Ctx&, sqlx::Tx&,
                                                                           std::uint64_t reportId);
  // Deletes updates and reports older than 30 days.
  Err Cleanup(const Ctx&, sqlx::Tx&);
};

// The time form of the module's own writes: UTC "2024-05-01 10:00:00.123456".
std::string FormatTimestamp(const clock::Time& t);

}  // namespace sentrel::pmupdates
