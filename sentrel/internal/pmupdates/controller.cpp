/*
 * Applies the patch management rules on top of a repository. Each public operation opens a
 * transaction through dbRunner_, calls the repository inside the lambda and carries results out
 * through captured locals. Scans create and refresh stored updates, approvals mark them, and
 * install reports take finished ones out of the last scan. Whether an update still waits for a
 * reboot is not stored as such but worked out from recent reports. One piece of state lives
 * outside the database: the atomic flag that GetLastReportInfo adds to the stored report data,
 * which is set after the transaction that decides it has succeeded.
 */
#include "sentrel/internal/pmupdates/controller.h"

#include <algorithm>
#include <set>

#include "sentrel/internal/clock/clock.h"

namespace sentrel::pmupdates {
namespace {

// Formats ids for the log, separated by spaces: {3, 7} gives "[3 7]" and an empty list gives "[]".
log::Value IdList(const std::vector<std::uint64_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

}  // namespace

Result<std::shared_ptr<UpdateController>> UpdateController::NewController(
    std::shared_ptr<dbrutil::TxRunner> runner, std::shared_ptr<UpdatesRepository> repository) {
  // Both pointers are checked here because the other methods dereference them without a test.
  if (!repository) return Err::New("data repository is nil");
  if (!runner) return Err::New("dbRunner is nil");
  // The constructor is private, so std::make_shared could not call it; the object is created with
  // new inside this member instead.
  return std::shared_ptr<UpdateController>(new UpdateController(std::move(runner), std::move(repository)));
}

// Makes the stored updates of one type mirror a new scan. Stored updates that are found again are
// refreshed, unknown ones are inserted as approved, and the rest stay stored but leave the last
// scan. An empty scan therefore clears the last scan flag of the whole type.
Err UpdateController::SetLastScanUpdates(const Ctx& ctx, const UpdateType& type, std::vector<Update> incoming) {
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto stored = data_->GetUpdatesByType(ctx, tx, type);
    if (!stored) return Wrapf(stored.error(), "failed to get current updates");
    // Clear the flag on everything first; the matching loop below sets it again just for what the
    // scan found.
    for (Update& u : *stored) u.IsLastScan = false;
    clock::Time now = clock::System()->Now();
    now.offset = 0;
    std::vector<Update> fresh;
    for (Update& in : incoming) {
      // This test comes before the match, so a stored update that is now reported without any CVE
      // also stays out of the last scan.
      if (in.CVEList.empty()) {
        ctx.Info("[PMController] Skipping update without CVE", {{"update", Describe(in)}});
        continue;
      }
      auto hit = std::find_if(stored->begin(), stored->end(), [&](const Update& s) { return s.EqualMin(in); });
      if (hit != stored->end()) {
        // A match refreshes these three fields alone; title, description and the CVE list keep
        // their stored values.
        hit->IsLastScan = true;
        hit->ScanDate = now;
        hit->BaseVersion = in.BaseVersion;
      } else {
        fresh.push_back(std::move(in));
      }
    }
    // The whole list is written back, not just the matches, since the cleared flags of updates
    // that were not found must be saved too. Their scan date stays as it was, so they age towards
    // DataProvider::Cleanup.
    if (Err ce = data_->ChangeUpdates(ctx, tx, *stored)) return Wrapf(ce, "failed to change current updates");
    auto ids = data_->AddUpdates(ctx, tx, std::move(fresh));
    if (!ids) return Wrapf(ids.error(), "failed to add updates of type {}", type);
    // New updates need an approval row straight away: GetApprovedUpdates joins on that table, and
    // ChangeUserApprovalStatus updates existing rows without adding any.
    if (Err ae = data_->AddUserApprovalStatus(ctx, tx, *ids, kApproved)) {
      return Wrapf(ae, "failed to add user approval status for new updates of type {}", type);
    }
    return {};
  });
  if (e) {
    // Moving elements into fresh leaves the length of incoming unchanged, so the count is still
    // that of the scan.
    ctx.Error("[PMController] Failed to set last scan updates",
              {{"error", e.Text()}, {"type", type}, {"updatesCount", incoming.size()}});
    return Wrapf(e, "failed to set last scan updates");
  }
  return {};
}

// Replaces the whole approval choice rather than adding to it. With stored ids 1, 2 and 3 and a
// request for {2}, update 2 becomes approved while 1 and 3 become declined. An empty request
// without approveAll declines everything.
Err UpdateController::SetUserApprovedUpdate(const Ctx& ctx, const std::vector<std::uint64_t>& ids, bool approveAll) {
  return dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    // Read in the same transaction as the changes, so that approving and declining work from one
    // list of stored ids.
    auto all = data_->GetAvailableUpdateIDs(ctx, tx);
    if (!all) return Wrapf(all.error(), "failed to get available update IDs");
    std::vector<std::uint64_t> approve;
    if (approveAll) {
      ctx.Info("[PMController] Approving all available updates");
      approve = *all;
    } else {
      approve = ids;
    }
    ctx.Info("[PMController] Setting user approval status for updates", {{"toApproved", IdList(approve)}});
    if (Err ce = data_->ChangeUserApprovalStatus(ctx, tx, approve, kApproved)) {
      return Wrapf(ce, "failed to set approved updates");
    }
    // Declined: exactly the stored updates that were not approved. Comparing counts alone
    // would let repeated or unknown ids leave unapproved updates approved.
    const std::set<std::uint64_t> approved(approve.begin(), approve.end());
    std::vector<std::uint64_t> decline;
    for (std::uint64_t id : *all) {
      if (!approved.count(id)) decline.push_back(id);
    }
    if (decline.empty()) {
      ctx.Info("[PMController] Approved all available updates, no need to decline others");
      return {};
    }
    ctx.Info("[PMController] Declining updates that were not approved", {{"toDecline", IdList(decline)}});
    if (Err ce = data_->ChangeUserApprovalStatus(ctx, tx, decline, kDeclined)) {
      return Wrapf(ce, "failed to set approved updates");
    }
    // The count is the length of the request, so repeated or unknown ids are included in it.
    ctx.Info("[PMController] Successfully set user approval status for updates", {{"count", approve.size()}});
    return {};
  });
}

Result<std::vector<ApprovedUpdate>> UpdateController::GetApprovedUpdates(const Ctx& ctx, const UpdateType& type,
                                                                         const UserApprovalStatus& status) {
  std::vector<ApprovedUpdate> out;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    // The final true restricts the result to updates of the last scan, which keeps out those
    // already installed or no longer found.
    auto r = data_->GetApprovedUpdates(ctx, tx, type, status, true);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (e) return e;
  return out;
}

// Finds updates whose latest decisive status is "reboot required", looking at no more than 50
// reports. It relies on the repository returning the newest report first, and runs in the caller's
// transaction.
Result<std::vector<Update>> UpdateController::getRebootRequiredUpdates(const Ctx& ctx, sqlx::Tx& tx) {
  ctx.Info("[PMController] Get reboot required updates");
  auto reports = data_->GetUpdateInstallReports(ctx, tx, 50);
  if (!reports) return Wrapf(reports.error(), "failed to get update install reports");
  std::set<std::uint64_t> settled, waiting;
  std::vector<Update> out;
  for (const UpdateInstallReport& rep : *reports) {
    for (const UpdateInstallReportItem& item : rep.Items) {
      const std::uint64_t id = item.Item.ID;
      // The first decisive status met for an id wins, and older ones are ignored. If the newest
      // report says update 7 is installed and an older one says it needs a reboot, 7 is settled
      // and is not returned.
      if (settled.count(id) || waiting.count(id)) continue;
      if (item.Status == kRebootRequired) {
        waiting.insert(id);
        out.push_back(item.Item);
      } else if (item.Status == kInstallOK || item.Status == kInstallFailed) {
        settled.insert(id);
      }
    }
  }
  ctx.Info("[PMController] Found reboot required updates", {{"count", out.size()}});
  return out;
}

Result<std::vector<ApprovedUpdate>> UpdateController::GetRebootRequiredApprovedUpdates(const Ctx& ctx) {
  std::vector<ApprovedUpdate> out;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto r = getRebootRequiredUpdates(ctx, tx);
    if (!r) return r.error();
    // The status is filled in as approved without reading the approval table.
    for (Update& u : *r) out.push_back(ApprovedUpdate{std::move(u), kApproved});
    return {};
  });
  if (e) return Wrapf(e, "failed to get reboot required updates");
  return out;
}

Result<std::vector<UpdateInstallReport>> UpdateController::GetUpdateInstallReports(const Ctx& ctx,
                                                                                   std::uint64_t limit) {
  std::vector<UpdateInstallReport> out;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto r = data_->GetUpdateInstallReports(ctx, tx, limit);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (e) return e;
  return out;
}

Result<std::vector<Update>> UpdateController::GetUpdates(const Ctx& ctx, const UpdateFilter& filter) {
  ctx.Info("[PMController] Get updates", {{"filter", Dump(ToJSON(filter))}});
  std::vector<Update> out;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto r = data_->GetUpdates(ctx, tx, filter);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (e) return Wrapf(e, "failed to get updates");
  return out;
}

// Stores a client's report after replacing its items with the matching stored updates, takes
// installed updates out of the last scan, and records whether the report follows a reboot. One
// unknown item fails the whole report.
Err UpdateController::SetUpdateInstallReport(const Ctx& ctx, const UpdateInstallReport& report) {
  if (report.Items.empty()) {
    ctx.Info("[PMController] No items in update install report, skipping");
    return {};
  }
  bool afterReboot = false;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    // Reset inside the body, so that if the body were run again it would not start from an earlier
    // result.
    afterReboot = false;
    // An empty filter adds no conditions, so updates of all types are loaded for matching.
    auto existing = data_->GetUpdates(ctx, tx, UpdateFilter{});
    if (!existing) return Wrapf(existing.error(), "failed to get existing updates");
    UpdateInstallReport stored;
    for (const UpdateInstallReportItem& item : report.Items) {
      auto hit =
          std::find_if(existing->begin(), existing->end(), [&](const Update& u) { return u.EqualMin(item.Item); });
      if (hit == existing->end()) {
        return Wrapf(Errorf("update item not found in existing updates {}", Describe(item.Item)),
                     "failed to set update IDs to report items");
      }
      // Keep the stored update rather than the reported one, because its ID is what the report
      // rows and the comparison with the last report use.
      stored.Items.push_back(UpdateInstallReportItem{*hit, item.Status});
    }
    UpdateInstallReport last;
    // This has to be read before the new report is created, or the new report would itself be the
    // last one. A failure is just logged: last stays empty, and the report then counts as not
    // following a reboot.
    if (auto l = data_->GetLastUpdateInstallReport(ctx, tx)) {
      last = std::move(*l);
    } else {
      ctx.Warn("failed to get last report", {{"error", l.error().Text()}});
    }
    std::set<std::uint64_t> rebootIds;
    for (const UpdateInstallReportItem& i : last.Items) {
      if (i.Status == kRebootRequired) rebootIds.insert(i.Item.ID);
    }
    // True when each reported update was waiting for a reboot in the last report. If that report
    // had 4 and 9 waiting, a new one with 4 alone qualifies, but one with 4 and 5 does not. The
    // emptiness test states that nothing was waiting.
    afterReboot = !rebootIds.empty() && std::all_of(stored.Items.begin(), stored.Items.end(),
                                                    [&](const auto& i) { return rebootIds.count(i.Item.ID) > 0; });
    if (afterReboot) ctx.Info("[PMController] Report for reboot required items", {{"count", stored.Items.size()}});
    ctx.Info("[PMController] Creating new update install report");
    if (Err ce = data_->CreateUpdateInstallReport(ctx, tx, stored)) {
      return Wrapf(ce, "failed to create new update install report");
    }
    std::vector<Update> installed;
    for (const UpdateInstallReportItem& i : stored.Items) {
      // Updates waiting for a reboot count as installed here, so they are not offered again.
      // Failed ones keep their flag and can still be returned by GetApprovedUpdates.
      if (i.Status == kInstallOK || i.Status == kRebootRequired) {
        Update u = i.Item;
        u.IsLastScan = false;
        installed.push_back(std::move(u));
      }
    }
    if (Err ce = data_->ChangeUpdates(ctx, tx, installed)) {
      return Wrapf(ce, "failed to remove installed updates from last scan");
    }
    ctx.Info("[PMController] Created new update install report");
    return {};
  });
  if (e) {
    ctx.Error("[PMController] Failed to set update install report", {{"error", e.Text()}});
    return e;
  }
  // Stored after the transaction has succeeded, so a failed report leaves the earlier value in
  // place.
  isLastReportForRebootRequired_.store(afterReboot);
  return {};
}

Result<std::map<std::string, std::vector<Update>>> UpdateController::GetCVEtoUpdate(const log::Logger& ctx) {
  std::map<std::string, std::vector<Update>> out;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto r = data_->GetCVEtoUpdate(ctx, tx);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (e) return Wrapf(e, "failed to get CVE to update mapping");
  return out;
}

Result<vulnerability::LastReportInfo> UpdateController::GetLastReportInfo(const log::Logger& ctx) {
  ctx.Info("[PMController] Get last report info");
  LastReport last;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto r = data_->GetLastReportInfo(ctx, tx);
    if (!r) return r.error();
    last = *r;
    return {};
  });
  if (e) return Wrapf(e, "failed to get last report time");
  // ID and date come from the database, the flag from memory; a newly built controller reports
  // false until a report sets it.
  return vulnerability::LastReportInfo{last.ID, last.Date, isLastReportForRebootRequired_.load()};
}

Result<UpdateInstallReport> UpdateController::GetLastUpdateInstallReport(const Ctx& ctx) {
  UpdateInstallReport out;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto r = data_->GetLastUpdateInstallReport(ctx, tx);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (e) return e;
  return out;
}

// Closes reboots that are still open by writing one report that marks the waiting updates as
// installed. A second call finds those ids settled by that report and creates nothing.
Err UpdateController::GenReportForRebootRequiredUpdates() {
  const log::Logger& ctx = log::Root();
  ctx.Info("[PMController] Generate report for reboot required updates if needed");
  bool created = false;
  Err e = dbRunner_->DoInTx([&](sqlx::Tx& tx) -> Err {
    auto updates = getRebootRequiredUpdates(ctx, tx);
    if (!updates) return Wrapf(updates.error(), "failed to get reboot required updates");
    if (updates->empty()) {
      ctx.Info("[PMController] No reboot required updates, no need to generate report after reboot");
      return {};
    }
    UpdateInstallReport rep;
    for (Update& u : *updates) rep.Items.push_back(UpdateInstallReportItem{std::move(u), kInstallOK});
    ctx.Info("[PMController] Creating new install report for reboot required updates");
    if (Err ce = data_->CreateUpdateInstallReport(ctx, tx, rep))
      return Wrapf(ce, "failed to create new install report");
    created = true;
    return {};
  });
  if (e) return e;
  // The flag changes just when a report was written; with nothing waiting, it keeps its earlier
  // value.
  if (created) {
    isLastReportForRebootRequired_.store(true);
    ctx.Info("[PMController] Created new install report");
  }
  return {};
}

}  // namespace sentrel::pmupdates
