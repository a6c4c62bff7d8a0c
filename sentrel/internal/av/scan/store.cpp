#include "sentrel/internal/av/scan/store.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sentrel/internal/log/log.h"

namespace sentrel::scan {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS scan_reports ("
    "TaskID TEXT PRIMARY KEY, "
    "ScanResult TEXT, "
    "Error TEXT, "
    "ResultCode TEXT NOT NULL, "
    "CanceledByUser BOOLEAN, "
    "StartedTimestamp DATETIME, "
    "FinishedTimestamp DATETIME, "
    "ScanType TEXT, "
    "ActionOnDetection TEXT, "
    "Infected BIGINT, "
    "Scanned BIGINT)";

constexpr const char* kAddReport =
    "REPLACE INTO scan_reports(TaskID, ScanResult, Error, ResultCode, CanceledByUser, StartedTimestamp, "
    "FinishedTimestamp, ScanType, ActionOnDetection, Infected, Scanned) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kGetReports = "SELECT * FROM scan_reports ORDER BY ROWID DESC LIMIT ?";
// The pushed timestamps are kept as sent, so texts are compared as instants: a text in any zone
// and layout still falls on the right side of the bound. A timestamp stored as a number never
// qualifies, as before (SQLite orders every number below every text).
constexpr const char* kGetReportsFrom =
    "SELECT * FROM scan_reports WHERE typeof(FinishedTimestamp) = 'text' AND "
    "julianday(FinishedTimestamp) >= julianday(?) ORDER BY ROWID DESC LIMIT ?";
constexpr const char* kDeleteReport =
    "DELETE FROM scan_reports WHERE ROWID < (SELECT MAX(ROWID) - (?-1) FROM scan_reports)";

}  // namespace

std::vector<sqlx::Statement> Store::statements() {
  return {{&statementAddReport_, kAddReport, "AV scan: failed to close statementAddReport"},
          {&statementGetReports_, kGetReports, "AV scan: failed to close statementGetReports"},
          {&statementGetReportsFrom_, kGetReportsFrom, "AV scan: failed to close statementGetReportsFrom"},
          {&statementDeleteReport_, kDeleteReport, "AV scan: failed to close statementDeleteReport"}};
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, std::int64_t scanRetention) {
  auto db = sqlx::OpenStore(path, {kCreateTable}, sqlx::kOneConnection);
  if (!db) return db.error();
  auto d = std::make_shared<Store>();
  d->database_ = *db;
  d->scanRetention_ = scanRetention;
  if (Err e = sqlx::PrepareStatements(**db, d->statements())) return e;
  return d;
}

namespace {
// At most this many reports in one transaction.
constexpr std::size_t kGroupMax = 256;
// How long a push waits for the group it is in to be stored; the transaction's own waits
// (the busy time-out, the disk) end well before.
constexpr auto kGroupWait = std::chrono::seconds(60);
}  // namespace

Err Store::AddReport(const ReportData& r) {
  auto me = std::make_shared<Pending>();
  me->report = r;
  {
    std::unique_lock lk(groupMu_);
    waiting_.push_back(me);
    const auto deadline = std::chrono::steady_clock::now() + kGroupWait;
    while (!me->done) {
      if (!storing_) {
        // Whoever finds no group being stored stores the waiting ones, its own among them
        // unless an earlier group took it.
        storing_ = true;
        std::vector<std::shared_ptr<Pending>> group;
        const std::size_t n = std::min(waiting_.size(), kGroupMax);
        group.assign(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
        lk.unlock();
        storeGroup(group);
        lk.lock();
        storing_ = false;
        groupCv_.notify_all();
        continue;
      }
      if (groupCv_.wait_until(lk, deadline) == std::cv_status::timeout && !me->done) {
        // A group may still store the report; this push is answered as failed rather than
        // held longer.
        auto it = std::find(waiting_.begin(), waiting_.end(), me);
        if (it != waiting_.end()) waiting_.erase(it);
        return Err::New("scan report store: the transaction did not end in time");
      }
    }
  }
  if (me->err) return me->err;
  log::Root().Info("AV scan report added", {{"taskID", r.TaskID}});
  if (me->retain) log::Root().Error("addReport: Failed to retain scan reports", {{"error", me->retain}});
  return {};
}

void Store::storeGroup(const std::vector<std::shared_ptr<Pending>>& group) {
  // A report, its retention and the next report: each statement fails alone (SQLite undoes a
  // failed statement and nothing more), so one bad report fails only its own push. A failed
  // retention still lets the report be committed.
  std::vector<std::pair<Err, Err>> results(group.size());
  Err failed;
  auto tx = database_->Begin(sqlx::TxMode::kImmediate);
  if (!tx) failed = tx.error();
  for (std::size_t i = 0; !failed && i < group.size(); ++i) {
    const ReportData* r = &group[i]->report;
    auto res = tx->Exec(*statementAddReport_,
                        {r->TaskID, r->ScanResult, r->Error, r->ResultCode, r->CanceledByUser, r->StartedTimestamp,
                         r->FinishedTimestamp, r->Type, r->ActionOnDetection, r->Infected, r->Scanned});
    if (!res) {
      results[i].first = res.error();
      continue;
    }
    auto del = tx->Exec(*statementDeleteReport_, {scanRetention_});
    if (!del) results[i].second = del.error();
  }
  if (!failed) failed = tx->Commit();
  std::lock_guard lk(groupMu_);
  for (std::size_t i = 0; i < group.size(); ++i) {
    Pending& p = *group[i];
    p.err = failed ? failed : results[i].first;
    p.retain = results[i].second;
    p.done = true;
  }
}

Result<std::vector<ReportData>> ReadReports(sqlx::Rows& rows, std::int64_t expected) {
  std::vector<ReportData> out;
  // A page of the usual size at once; a larger limit grows as rows come.
  out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 0, 100)));
  while (rows.Next()) {
    ReportData r;
    if (Err e = rows.Scan(r.TaskID, r.ScanResult, r.Error, r.ResultCode, r.CanceledByUser, r.StartedTimestamp,
                          r.FinishedTimestamp, r.Type, r.ActionOnDetection, r.Infected, r.Scanned)) {
      return e;
    }
    out.push_back(std::move(r));
  }
  if (Err e = rows.Error()) return e;
  return out;
}

namespace {
// What each column of a row is read as: the types of ReportData's fields.
enum class Field { kText, kBool, kCount };
constexpr Field kFields[] = {Field::kText, Field::kText, Field::kText, Field::kText,  Field::kBool, Field::kText,
                             Field::kText, Field::kText, Field::kText, Field::kCount, Field::kCount};
static_assert(std::size(kFields) == std::size(kReportKeys));

// Column I of the row with its key. One function per column: the key's length is known to the
// compiler, which then copies it without a call.
template <int I>
Err WriteColumn(sqlx::Rows& rows, jsonw::Writer& w, std::string& scratch) {
  w.Raw(kReportKeys[I]);
  if constexpr (kFields[I] == Field::kText) {
    std::string_view v;
    if (Err e = rows.ColumnView(I, v, scratch)) return e;
    w.String(v);
  } else if constexpr (kFields[I] == Field::kBool) {
    bool v = false;
    if (Err e = rows.Column(I, v)) return e;
    w.Bool(v);
  } else {
    std::uint64_t v = 0;
    if (Err e = rows.Column(I, v)) return e;
    w.Uint(v);
  }
  return {};
}

template <int... I>
Err WriteRow(sqlx::Rows& rows, jsonw::Writer& w, std::string& scratch, std::integer_sequence<int, I...>) {
  Err e;
  ((e = WriteColumn<I>(rows, w, scratch)) || ...);
  return e;
}
}  // namespace

Result<std::size_t> WriteReports(sqlx::Rows& rows, reply::ListWriter& list) {
  // Where values that are not SQLite's own text land (times, numbers in text columns); one
  // text for the whole list, so no row allocates.
  std::string scratch;
  while (rows.Next()) {
    jsonw::Writer& w = list.Item();
    if (Err e = WriteRow(rows, w, scratch, std::make_integer_sequence<int, std::size(kFields)>())) return e;
    w.Char('}');
    list.EndItem();
  }
  if (Err e = rows.Error()) return e;
  return list.Items();
}

namespace {
// A longer reply is written afresh each time rather than held.
constexpr std::size_t kMaxCachedList = 1 << 20;
}  // namespace

Result<reply::ListText> Store::ListJSON(std::int64_t limit) {
  // After the loop closed the statements the list fails as the query does, kept reply or not.
  if (statementGetReports_->Closed()) return sqlx::ErrStmtClosed();
  // The state and the rows come from one read transaction: a kept reply goes again only while
  // the state it was read in is the state now.
  auto tx = database_->Begin();
  if (!tx) return tx.error();
  auto state = tx->State();
  if (state) {
    std::lock_guard lk(cacheMu_);
    if (cached_ && cached_->limit == limit && cached_->state == *state) {
      // A read transaction: its end has nothing to keep or lose.
      (void)tx->Rollback();
      return cached_->list;
    }
  }
  reply::ListWriter list(limit);
  {
    auto rows = tx->Query(*statementGetReports_, {limit});
    if (!rows) return rows.error();
    auto n = WriteReports(*rows, list);
    if (!n) return n.error();
  }
  (void)tx->Rollback();  // as above
  reply::ListText text = std::move(list).Finish();
  listsWritten_.fetch_add(1);
  if (state && text.items > 0 && text.text.size() <= kMaxCachedList) {
    auto entry = std::make_shared<const CachedList>(CachedList{limit, *state, text});
    std::lock_guard lk(cacheMu_);
    cached_ = std::move(entry);
  }
  return text;
}

Result<std::vector<ReportData>> Store::ReportsAll(std::int64_t limit) {
  auto rows = statementGetReports_->Query({limit});
  if (!rows) return rows.error();
  return ReadReports(*rows, limit);
}

Result<std::vector<ReportData>> Store::ReportsFrom(const clock::Time& from, std::int64_t limit) {
  auto rows = statementGetReportsFrom_->Query({from, limit});
  if (!rows) return rows.error();
  return ReadReports(*rows, limit);
}

void Store::prepareToClose() { sqlx::CloseStatements(statements()); }

}  // namespace sentrel::scan
