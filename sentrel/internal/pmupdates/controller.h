/*
 * Splits patch management into an abstract interface and one implementation that also serves the
 * vulnerability side through a second base class. Callers obtain the implementation from its
 * factory, which checks the dependencies, and share it by shared_ptr. Apart from those
 * dependencies the object holds a single atomic flag, so everything else it answers is read from
 * the repository on each call.
 */
#pragma once
// The rules of patch management: merging pushed scans into the stored updates, approvals
// (everything not approved is declined), install reports, and the updates that wait for a
// reboot. Each operation is one transaction.

#include <atomic>
#include <memory>

#include "sentrel/dbrutil/dbrutil.h"
#include "sentrel/internal/pmupdates/data_provider.h"
#include "sentrel/internal/vulnerability/patch_manager_controller.h"

namespace sentrel::pmupdates {

// Leaves out what UpdateController offers beyond it: the CVE mapping and last report info come
// from the other base class, and the last full report and the reboot report are members of the
// concrete class.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual Result<std::vector<ApprovedUpdate>> GetApprovedUpdates(const Ctx&, const UpdateType& type,
                                                                 const UserApprovalStatus& status) = 0;
  virtual Result<std::vector<ApprovedUpdate>> GetRebootRequiredApprovedUpdates(const Ctx&) = 0;
  virtual Result<std::vector<UpdateInstallReport>> GetUpdateInstallReports(const Ctx&, std::uint64_t limit) = 0;
  virtual Result<std::vector<Update>> GetUpdates(const Ctx&, const UpdateFilter& filter) = 0;
  virtual Err SetLastScanUpdates(const Ctx&, const UpdateType& type, std::vector<Update> updates) = 0;
  virtual Err SetUpdateInstallReport(const Ctx&, const UpdateInstallReport& report) = 0;
  // With approveAll set, ids is ignored.
  virtual Err SetUserApprovedUpdate(const Ctx&, const std::vector<std::uint64_t>& ids, bool approveAll) = 0;
};

// Both bases are public, so one shared object can be handed out under either interface and both
// see the same flag.
class UpdateController : public Controller, public vulnerability::PatchManagerController {
 public:
  // Returns an error instead of an object when either pointer is null.
  static Result<std::shared_ptr<UpdateController>> NewController(std::shared_ptr<dbrutil::TxRunner> runner,
                                                                 std::shared_ptr<UpdatesRepository> repository);

  Result<std::vector<ApprovedUpdate>> GetApprovedUpdates(const Ctx&, const UpdateType& type,
                                                         const UserApprovalStatus& status) override;
  Result<std::vector<ApprovedUpdate>> GetRebootRequiredApprovedUpdates(const Ctx&) override;
  Result<std::vector<UpdateInstallReport>> GetUpdateInstallReports(const Ctx&, std::uint64_t limit) override;
  Result<std::vector<Update>> GetUpdates(const Ctx&, const UpdateFilter& filter) override;
  Err SetLastScanUpdates(const Ctx&, const UpdateType& type, std::vector<Update> updates) override;
  Err SetUpdateInstallReport(const Ctx&, const UpdateInstallReport& report) override;
  Err SetUserApprovedUpdate(const Ctx&, const std::vector<std::uint64_t>& ids, bool approveAll) override;

  Result<std::map<std::string, std::vector<Update>>> GetCVEtoUpdate(const log::Logger& ctx) override;
  Result<vulnerability::LastReportInfo> GetLastReportInfo(const log::Logger& ctx) override;

  // When no report is stored, DataProvider gives an empty report here, not an error.
  Result<UpdateInstallReport> GetLastUpdateInstallReport(const Ctx&);
  Err GenReportForRebootRequiredUpdates();

 private:
  // Private so that construction goes through the null checks in NewController. The initialisers
  // follow the declaration order of the members, not that of the parameters.
  UpdateController(std::shared_ptr<dbrutil::TxRunner> r, std::shared_ptr<UpdatesRepository> d)
      : data_(std::move(d)), dbRunner_(std::move(r)) {}
  // Takes the open transaction from its caller, so the lookup and what the caller does with it
  // belong to one transaction.
  Result<std::vector<Update>> getRebootRequiredUpdates(const Ctx&, sqlx::Tx&);

  std::shared_ptr<UpdatesRepository> data_;
  std::shared_ptr<dbrutil::TxRunner> dbRunner_;
  // Atomic because it is read and written outside the transactions. It is not saved, so it starts
  // as false with each new object.
  std::atomic<bool> isLastReportForRebootRequired_{false};
};

}  // namespace sentrel::pmupdates
