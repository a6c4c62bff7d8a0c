/*
 * Turns the repository operations into SQL for SQLite, running each statement on the transaction
 * that the caller passes in. Update rows are read by column position, so the shared column list,
 * the scanning helper and the queries that add columns of their own have to agree on order. Adding
 * an update spreads it over three tables: the update itself, its CVE names, and the links between
 * them. Approval states and install reports sit in separate tables that are joined back to the
 * updates on reading. Values are passed as bound arguments, while the SQL text is put together
 * from fixed pieces and placeholders.
 */
#include "sentrel/internal/pmupdates/data_provider.h"

#include <fmt/format.h>

#include "sentrel/internal/clock/clock.h"

namespace sentrel::pmupdates {
namespace {

// The columns of `updates` in table order, read by position into Update.
constexpr const char* kUpdateCols =
    "updates.id, updates.is_last_scan, updates.scan_date, updates.type, updates.guid, updates.vendor, "
    "updates.product, updates.base_version, updates.version, updates.version_addon, updates.language, "
    "updates.platform, updates.title, updates.category, updates.description, updates.license_url, "
    "updates.dev_site_url, updates.severity, updates.size, updates.upgrade, updates.kb_article_id, "
    "updates.release_date, updates.cve_list";
// Must equal the number of names in kUpdateCols. Positions 0 to 22 belong to the update, so a
// column added after them is read at position 23.
constexpr int kUpdateColCount = 23;

// The text in extra follows the column list directly, so it has to bring its own leading comma, as
// in ", installation_status.status". An empty string adds nothing.
std::string Select(std::string_view extra, std::string_view from) {
  return fmt::format("SELECT {}{} FROM {}", kUpdateCols, extra, from);
}

// Reads one update starting at column first, which is above 0 when the query puts other columns in
// front. The calls below must stay in the order of kUpdateCols, since nothing checks names.
Err ScanUpdate(sqlx::Rows& rows, Update& u, int first = 0) {
  std::int64_t size = 0;
  int i = first;
  Err e;
  // Keeps the first error and skips the reads after it, so the long list below needs no test on
  // each line.
  auto col = [&](auto& out) {
    if (!e) e = rows.Column(i, out);
    ++i;
  };
  col(u.ID);
  col(u.IsLastScan);
  col(u.ScanDate);
  col(u.Type);
  col(u.GuID);
  col(u.Vendor);
  col(u.Product);
  col(u.BaseVersion);
  col(u.Version);
  col(u.VersionAddon);
  col(u.Language);
  col(u.Platform);
  col(u.Title);
  col(u.Category);
  col(u.Description);
  col(u.LicenseURL);
  col(u.DevSiteURL);
  col(u.Severity);
  col(size);
  col(u.Upgrade);
  col(u.KBArticleID);
  col(u.ReleaseDate);
  col(u.CVEListStr);
  u.Size = static_cast<std::int32_t>(size);
  return e;
}

// Reads every row with `each`; the first failure stops.
template <class F>
Err EachRow(Result<sqlx::Rows>& rows, F&& each) {
  // A failed query arrives here as well, so callers can pass the result of Query on without
  // checking it first.
  if (!rows) return rows.error();
  while (rows->Next()) {
    if (Err e = each(*rows)) return e;
  }
  // Next() returns false both at the end of the rows and on a failure; this call tells the two
  // apart.
  return rows->Error();
}

Result<std::vector<Update>> QueryUpdates(sqlx::Tx& tx, const std::string& sql, const sqlx::Args& args, bool expand) {
  std::vector<Update> out;
  auto rows = tx.Query(sql, args);
  Err e = EachRow(rows, [&](sqlx::Rows& r) {
    Update u;
    if (Err se = ScanUpdate(r, u)) return se;
    // fillCVE runs just on request. The join queries elsewhere call ScanUpdate directly, so their
    // updates come back without this step.
    if (expand) fillCVE(u);
    out.push_back(std::move(u));
    return Err();
  });
  if (e) return e;
  return out;
}

constexpr int kSqliteConstraintUnique = 2067;

// Returns the id of a CVE name, adding the name if it is new. It tries the insert first and looks
// the name up when the UNIQUE constraint rejects it, so updates that share a CVE share one row.
Result<std::uint64_t> insertCVE(sqlx::Tx& tx, const std::string& name) {
  if (name.empty()) return Err::New("empty CVE cannot be inserted");
  auto r = tx.Exec("INSERT INTO cve (name) VALUES (?)", {name});
  if (r) return static_cast<std::uint64_t>(r->lastInsertId);
  // SQLite words its extended code 2067 (a UNIQUE constraint) as below; the name exists.
  (void)kSqliteConstraintUnique;
  // This checks the start of the text, so an error that had been wrapped with a prefix would not
  // match. By default SQLite undoes just the failed statement on a constraint error, which leaves
  // the transaction usable for the lookup.
  if (r.error().Text().rfind("UNIQUE constraint failed", 0) == 0) {
    std::int64_t id = 0;
    auto rows = tx.Query("SELECT id FROM cve WHERE name = ?", {name});
    if (!rows) return Wrapf(rows.error(), "failed to check existing CVE");
    if (!rows->Next()) {
      if (rows->Error()) return Wrapf(rows->Error(), "failed to check existing CVE");
      return std::uint64_t{0};
    }
    if (Err e = rows->Scan(id)) return Wrapf(e, "failed to check existing CVE");
    return static_cast<std::uint64_t>(id);
  }
  return Wrapf(r.error(), "failed to insert CVE");
}

// The ids come back in the order of the list, and the first name that fails ends the whole
// operation. An empty list gives an empty result.
Result<std::vector<std::uint64_t>> insertCVEList(sqlx::Tx& tx, const std::vector<CVE>& list) {
  std::vector<std::uint64_t> ids;
  for (const CVE& c : list) {
    auto id = insertCVE(tx, c.ID);
    if (!id) return Wrapf(id.error(), "failed to insert CVE");
    ids.push_back(*id);
  }
  return ids;
}

Err insertCVEtoUpdate(sqlx::Tx& tx, std::uint64_t updateId, const std::vector<std::uint64_t>& cveIds) {
  // Without pairs the statement would end after VALUES, which is not valid SQL.
  if (cveIds.empty()) return {};
  std::string sql = "INSERT INTO cve_to_update (update_id,cve_id) VALUES ";
  std::vector<sqlx::Arg> args;
  args.reserve(cveIds.size() * 2);
  for (std::size_t i = 0; i < cveIds.size(); ++i) {
    // Builds one statement for all pairs; two CVEs give "VALUES (?,?),(?,?)" with four arguments,
    // the update id being repeated in each pair.
    sql += i ? ",(?,?)" : "(?,?)";
    args.emplace_back(static_cast<unsigned long long>(updateId));
    args.emplace_back(static_cast<unsigned long long>(cveIds[i]));
  }
  if (auto r = tx.Exec(sql, args); !r) return Wrapf(r.error(), "failed to insert CVE to update mapping");
  return {};
}

// Inserts the update first, because the links to its CVEs need the new row id. A failure in any
// later step is returned to the caller, whose transaction covers all three tables.
Result<std::uint64_t> insertUpdate(const Ctx& ctx, sqlx::Tx& tx, Update* u) {
  if (!u) return Err::New("nil update cannot be inserted");
  // Has to run before the insert, since CVEListStr is bound there and CVEList is walked
  // afterwards.
  fillCVE(*u);
  // Twenty of the 23 columns are given. The id, is_last_scan and scan_date are left out and take
  // what the table defines for them, so those fields of u have no effect here.
  auto r = tx.Exec(
      "INSERT INTO updates (type,guid,vendor,product,base_version,version,version_addon,language,platform,title,"
      "category,description,license_url,dev_site_url,severity,size,upgrade,kb_article_id,release_date,cve_list) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {u->Type,
       u->GuID,
       u->Vendor,
       u->Product,
       u->BaseVersion,
       u->Version,
       u->VersionAddon,
       u->Language,
       u->Platform,
       u->Title,
       u->Category,
       u->Description,
       u->LicenseURL,
       u->DevSiteURL,
       u->Severity,
       u->Size,
       u->Upgrade,
       u->KBArticleID,
       static_cast<long long>(u->ReleaseDate),
       u->CVEListStr});
  if (!r) return r.error();
  const auto id = static_cast<std::uint64_t>(r->lastInsertId);
  auto cveIds = insertCVEList(tx, u->CVEList);
  if (!cveIds) return Wrapf(cveIds.error(), "failed to insert CVE list");
  if (!cveIds->empty()) {
    if (Err e = insertCVEtoUpdate(tx, id, *cveIds)) return Wrapf(e, "failed to insert CVE to update mapping");
  }
  ctx.Info("Inserted update", {{"ID", id}, {"Type", u->Type}, {"Title", u->Title}});
  return id;
}

// Changes existing approval rows only; an id without such a row is passed over without an error.
Err updateUserApprovalStatus(sqlx::Tx& tx, const std::vector<std::uint64_t>& ids, const UserApprovalStatus& status) {
  if (ids.empty()) return {};
  std::vector<sqlx::Arg> args;
  args.reserve(ids.size() + 1);
  // The status goes in first because its placeholder stands before the id list in the statement.
  args.emplace_back(status);
  for (std::uint64_t id : ids) args.emplace_back(static_cast<unsigned long long>(id));
  auto r = tx.Exec(
      "UPDATE user_approval_status SET approval_status = ? WHERE update_id IN (" + sqlx::Placeholders(ids.size()) + ")",
      args);
  if (!r) return Wrapf(r.error(), "failed to update approval status");
  return {};
}

}  // namespace

// Writes a time as UTC text with fixed width fields, so that comparing two such texts also orders
// them by time. Cleanup depends on this.
std::string FormatTimestamp(const clock::Time& t) {
  clock::Time u = t;
  // Clearing the offset on the copy keeps the zone from shifting the fields.
  u.offset = 0;
  const clock::Civil c = clock::Breakdown(u);
  // Nanoseconds are cut to microseconds, not rounded: 123456789 becomes .123456, and 5000 becomes
  // .000005.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     t.nsec / 1000);
}

// Returns the new ids in the order of the input, which SetLastScanUpdates hands on to
// AddUserApprovalStatus. The first failure stops the loop.
Result<std::vector<std::uint64_t>> DataProvider::AddUpdates(const Ctx& ctx, sqlx::Tx& tx, std::vector<Update> updates) {
  std::vector<std::uint64_t> ids;
  ids.reserve(updates.size());
  for (Update& u : updates) {
    auto id = insertUpdate(ctx, tx, &u);
    if (!id) return Wrapf(id.error(), "failed to insert update");
    ids.push_back(*id);
  }
  return ids;
}

Err DataProvider::AddUserApprovalStatus(const Ctx&, sqlx::Tx& tx, const std::vector<std::uint64_t>& ids,
                                        const UserApprovalStatus& status) {
  // A scan without new updates ends up here with no ids, and an INSERT without any value group
  // would be invalid.
  if (ids.empty()) return {};
  std::string sql = "INSERT INTO user_approval_status (update_id,approval_status) VALUES ";
  std::vector<sqlx::Arg> args;
  args.reserve(ids.size() * 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ",(?,?)" : "(?,?)";
    args.emplace_back(static_cast<unsigned long long>(ids[i]));
    args.emplace_back(status);
  }
  if (auto r = tx.Exec(sql, args); !r) return Wrapf(r.error(), "failed to insert user approval status for updates");
  return {};
}

// Saves the three fields that scans and install reports alter; changes to other fields of an
// update are not written. Rows are chosen by ID, so the updates must have been read from the
// database first.
Err DataProvider::ChangeUpdates(const Ctx&, sqlx::Tx& tx, std::vector<Update>& updates) {
  for (Update& u : updates) {
    fillCVE(u);
    auto r = tx.Exec("UPDATE updates SET is_last_scan = ?, scan_date = ?, base_version = ? WHERE id = ?",
                     {u.IsLastScan, FormatTimestamp(u.ScanDate), u.BaseVersion, static_cast<unsigned long long>(u.ID)});
    if (!r) return Wrapf(r.error(), "failed to update update {}", u.ID);
  }
  return {};
}

Err DataProvider::ChangeUserApprovalStatus(const Ctx&, sqlx::Tx& tx, const std::vector<std::uint64_t>& ids,
                                           const UserApprovalStatus& status) {
  return updateUserApprovalStatus(tx, ids, status);
}

// Writes the report row first, then one status row per item that points to it. The report's own ID
// and date are ignored: the database gives the id and the clock the date. Each item needs the ID
// of a stored update, which the controller ensures by passing on updates it has read.
Err DataProvider::CreateUpdateInstallReport(const Ctx& ctx, sqlx::Tx& tx, const UpdateInstallReport& report) {
  const clock::Time now = clock::System()->Now();
  auto r = tx.Exec("INSERT INTO updates_install_report (report_date) VALUES (?)", {FormatTimestamp(now)});
  if (!r) return Wrapf(r.error(), "failed to create update install report");
  const auto reportId = static_cast<std::uint64_t>(r->lastInsertId);
  for (const UpdateInstallReportItem& item : report.Items) {
    auto ins = tx.Exec(
        "INSERT INTO installation_status (update_id,status,install_report_id) VALUES (?,?,?)",
        {static_cast<unsigned long long>(item.Item.ID), item.Status, static_cast<unsigned long long>(reportId)});
    if (!ins) return Wrapf(ins.error(), "failed to insert installation status item");
    if (ins->rowsAffected == 0) {
      return Errorf("no rows affected when inserting installation status item for update ID {}", item.Item.ID);
    }
    ctx.Info("Inserted installation status item",
             {{"UpdateID", item.Item.ID}, {"Status", item.Status}, {"ReportID", reportId}});
  }
  return {};
}

// Because of the inner join, an update without an approval row is not returned. An empty type and
// kStatusAll each switch off their condition.
Result<std::vector<ApprovedUpdate>> DataProvider::GetApprovedUpdates(const Ctx&, sqlx::Tx& tx, const UpdateType& type,
                                                                     const UserApprovalStatus& status,
                                                                     bool lastScanOnly) {
  // Every optional condition is fixed text; the values are bound.
  std::string sql = Select(", user_approval_status.approval_status",
                           "updates JOIN user_approval_status ON user_approval_status.update_id = updates.id");
  std::vector<sqlx::Arg> args;
  // Each condition is added together with its argument, which keeps placeholders and values in the
  // same order.
  std::vector<std::string> conds;
  if (!type.empty()) {
    conds.emplace_back("updates.type = ?");
    args.emplace_back(type);
  }
  if (status != kStatusAll) {
    conds.emplace_back("user_approval_status.approval_status = ?");
    args.emplace_back(status);
  }
  if (lastScanOnly) {
    conds.emplace_back("updates.is_last_scan = ?");
    args.emplace_back(true);
  }
  // The first condition gets WHERE and later ones AND. A type together with lastScanOnly gives "
  // WHERE updates.type = ? AND updates.is_last_scan = ?".
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  std::vector<ApprovedUpdate> out;
  auto rows = tx.Query(sql, args);
  Err e = EachRow(rows, [&](sqlx::Rows& r) {
    ApprovedUpdate a;
    if (Err se = ScanUpdate(r, a.Item)) return se;
    // Columns count from 0, so the number of update columns is also the position of the status
    // that follows them.
    if (Err se = r.Column(kUpdateColCount, a.ApprovalStatus)) return se;
    out.push_back(std::move(a));
    return Err();
  });
  if (e) return Wrapf(e, "failed to get approved updates");
  return out;
}

Result<std::vector<std::uint64_t>> DataProvider::GetAvailableUpdateIDs(const Ctx&, sqlx::Tx& tx) {
  std::vector<std::uint64_t> ids;
  auto rows = tx.Query("SELECT id FROM updates");
  Err e = EachRow(rows, [&](sqlx::Rows& r) {
    std::uint64_t id = 0;
    if (Err se = r.Scan(id)) return se;
    ids.push_back(id);
    return Err();
  });
  if (e) return Wrapf(e, "failed to get available updates IDs");
  return ids;
}

// Maps each CVE name to the last scan updates linked to it. An update linked to two CVEs gives two
// rows and so appears under both names.
Result<std::map<std::string, std::vector<Update>>> DataProvider::GetCVEtoUpdate(const Ctx&, sqlx::Tx& tx) {
  std::map<std::string, std::vector<Update>> out;
  const std::string sql = fmt::format(
      "SELECT cve.name, {} FROM cve JOIN cve_to_update ON cve_to_update.cve_id = cve.id "
      "JOIN updates ON cve_to_update.update_id = updates.id WHERE updates.is_last_scan = ?",
      kUpdateCols);
  auto rows = tx.Query(sql, {true});
  Err e = EachRow(rows, [&](sqlx::Rows& r) {
    std::string name;
    Update u;
    if (Err se = r.Column(0, name)) return se;
    // Column 0 holds the CVE name, so the update starts at column 1.
    if (Err se = ScanUpdate(r, u, 1)) return se;
    out[name].push_back(std::move(u));
    return Err();
  });
  if (e) return Wrapf(e, "failed to get CVE to update mapping");
  return out;
}

Result<LastReport> DataProvider::GetLastReportInfo(const Ctx&, sqlx::Tx& tx) {
  LastReport out;
  // The highest id stands for the latest report, here as well as in GetUpdateInstallReports, so
  // both agree on which report is last.
  auto rows = tx.Query("SELECT id, report_date FROM updates_install_report ORDER BY id DESC LIMIT 1");
  if (!rows) return Wrapf(rows.error(), "failed to get last report info");
  if (!rows->Next()) {
    if (rows->Error()) return Wrapf(rows->Error(), "failed to get last report info");
    // Having no reports is not an error; the caller gets a default LastReport.
    return out;
  }
  if (Err e = rows->Scan(out.ID, out.Date)) return Wrapf(e, "failed to get last report info");
  return out;
}

// Reads the items of one report together with their updates. The inner join leaves out items whose
// update is no longer in the table.
Result<std::vector<UpdateInstallReportItem>> DataProvider::GetUpdateInstallReportItems(const Ctx&, sqlx::Tx& tx,
                                                                                       std::uint64_t reportId) {
  std::vector<UpdateInstallReportItem> out;
  auto rows = tx.Query(Select(", installation_status.status",
                              "updates JOIN installation_status ON installation_status.update_id = updates.id") +
                           " WHERE installation_status.install_report_id = ?",
                       {static_cast<unsigned long long>(reportId)});
  Err e = EachRow(rows, [&](sqlx::Rows& r) {
    UpdateInstallReportItem i;
    if (Err se = ScanUpdate(r, i.Item)) return se;
    if (Err se = r.Column(kUpdateColCount, i.Status)) return se;
    out.push_back(std::move(i));
    return Err();
  });
  if (e) return Wrapf(e, "failed to get installation status items");
  return out;
}

// Returns up to limit reports, newest first. The controller's search for pending reboots depends
// on this order, since it lets the first status it meets decide.
Result<std::vector<UpdateInstallReport>> DataProvider::GetUpdateInstallReports(const Ctx& ctx, sqlx::Tx& tx,
                                                                               std::uint64_t limit) {
  std::vector<UpdateInstallReport> out;
  {
    // The enclosing block destroys rows before the item queries below start on the same
    // transaction.
    auto rows = tx.Query(
        "SELECT updates_install_report.id, updates_install_report.report_date FROM "
        "updates_install_report ORDER BY id DESC LIMIT ?",
        {static_cast<unsigned long long>(limit)});
    Err e = EachRow(rows, [&](sqlx::Rows& r) {
      UpdateInstallReport rep;
      if (Err se = r.Scan(rep.ID, rep.ReportDate)) return se;
      out.push_back(std::move(rep));
      return Err();
    });
    if (e) return Wrapf(e, "failed to get update install reports");
  }
  // Runs one more query per report, so 50 reports take 51 queries in all.
  for (UpdateInstallReport& rep : out) {
    auto items = GetUpdateInstallReportItems(ctx, tx, rep.ID);
    if (!items) return Wrapf(items.error(), "failed to get update install report items");
    rep.Items = std::move(*items);
  }
  return out;
}

Result<UpdateInstallReport> DataProvider::GetLastUpdateInstallReport(const Ctx& ctx, sqlx::Tx& tx) {
  auto reports = GetUpdateInstallReports(ctx, tx, 1);
  if (!reports) return Wrapf(reports.error(), "failed to get last update install report");
  // With no reports stored, the result has no items. SetUpdateInstallReport then finds nothing
  // waiting for a reboot.
  if (reports->empty()) return UpdateInstallReport{};
  return std::move(reports->front());
}

// An empty filter field adds no condition, so a default filter returns the whole table. If both
// fields are set, an update has to satisfy both.
Result<std::vector<Update>> DataProvider::GetUpdates(const Ctx&, sqlx::Tx& tx, const UpdateFilter& filter) {
  std::string sql = Select("", "updates");
  std::vector<sqlx::Arg> args;
  std::vector<std::string> conds;
  if (!filter.Type.empty()) {
    conds.emplace_back("updates.type = ?");
    args.emplace_back(filter.Type);
  }
  if (!filter.IDs.empty()) {
    conds.emplace_back("updates.id IN (" + sqlx::Placeholders(filter.IDs.size()) + ")");
    // Added after the type, matching the order of the conditions in the statement.
    for (std::uint64_t id : filter.IDs) args.emplace_back(static_cast<unsigned long long>(id));
  }
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  auto out = QueryUpdates(tx, sql, args, true);
  if (!out) return Wrapf(out.error(), "failed to get available updates");
  return out;
}

// Unlike GetUpdates, this uses an empty type as a condition too, so it matches just rows whose
// type is empty.
Result<std::vector<Update>> DataProvider::GetUpdatesByType(const Ctx&, sqlx::Tx& tx, const UpdateType& type) {
  auto out = QueryUpdates(tx, Select("", "updates") + " WHERE updates.type = ?", {type}, true);
  if (!out) return Wrapf(out.error(), "failed to get available updates");
  return out;
}

// Deletes updates and reports older than 30 days by their text timestamps. SQLite's datetime()
// gives UTC in the same layout as FormatTimestamp, without the fraction, so comparing the texts
// compares the times.
Err DataProvider::Cleanup(const Ctx&, sqlx::Tx& tx) {
  // The interval is bound as a whole modifier ('-30 days'), never spliced into the text.
  const std::string modifier = fmt::format("-{} days", 30);
  // A row whose scan_date is NULL is kept, because a comparison with NULL is not true.
  if (auto r = tx.Exec("DELETE FROM updates WHERE scan_date < datetime('now', ?)", {modifier}); !r) {
    return Wrapf(r.error(), "failed to cleanup outdated updates");
  }
  if (auto r = tx.Exec("DELETE FROM updates_install_report WHERE report_date < datetime('now', ?)", {modifier}); !r) {
    return Wrapf(r.error(), "failed to cleanup outdated reports");
  }
  return {};
}

}  // namespace sentrel::pmupdates
