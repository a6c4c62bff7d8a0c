/*
 * Keeps the daily on-access rows and the lasting named counters in an SQLite file through prepared
 * statements. Open creates the tables and prepares every statement, and each data method then runs
 * one of them, passing on any error. The methods therefore need a Store that came from Open and
 * has not been through prepareToClose. Setup and closing both walk the list that statements()
 * builds.
 */
#include "sentrel/internal/av/counters/store.h"

#include "sentrel/internal/log/log.h"

namespace sentrel::counters {
namespace {

// IF NOT EXISTS keeps the rows of earlier runs. The column order of protection_counters matters,
// because GetItems reads SELECT * by position.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS protection_counters ("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT, Date DATE, StartTime INT, ScannedFiles INT, ScannedUrls INT);"
    "CREATE TABLE IF NOT EXISTS permanent_counters ("
    "CounterName STRING PRIMARY KEY, CounterValue BIGINT, LastUpdated DATETIME DEFAULT CURRENT_TIMESTAMP);";

// ID is left out so that SQLite assigns it.
constexpr const char* kInsertItem =
    "INSERT INTO protection_counters(Date, StartTime, ScannedFiles, ScannedUrls) VALUES (?, ?, ?, ?)";
// REPLACE deletes the row with this ID and inserts a new one, so every column has to be given; one
// left out would fall back to NULL.
constexpr const char* kUpdateItem =
    "REPLACE INTO protection_counters(ID, Date, StartTime, ScannedFiles, ScannedUrls) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kGetItems = "SELECT * FROM protection_counters WHERE StartTime = ? ORDER BY DATE DESC";
// Instants, not texts, are compared: a row written in another zone or layout still falls on
// the right side of the bound.
constexpr const char* kGetTotal =
    "SELECT IFNULL((SELECT SUM(ScannedFiles) FROM protection_counters WHERE julianday(Date) >= julianday(?)), 0)";
// The addition happens inside SQLite, so no increase is lost between a read and a write. A name
// without a row matches nothing and raises no error.
constexpr const char* kUpdatePerm =
    "UPDATE permanent_counters SET CounterValue = CounterValue + ?, LastUpdated = CURRENT_TIMESTAMP WHERE CounterName "
    "= ?";
constexpr const char* kGetPerm = "SELECT CounterValue FROM permanent_counters WHERE CounterName = ?";
// OR IGNORE leaves an existing counter at its value.
constexpr const char* kInitPerm =
    "INSERT OR IGNORE INTO permanent_counters(CounterName, CounterValue, LastUpdated) VALUES (?, ?, CURRENT_TIMESTAMP)";

}  // namespace

// Ties each member to its SQL and to the message for a failed close. A new statement has to be
// added here to be both prepared and closed. The entries point into this Store and must not
// outlive it.
std::vector<sqlx::Statement> Store::statements() {
  return {{&statementInsertItem_, kInsertItem, "AVCounters. Failed to close statementInsertItem"},
          {&statementUpdateItem_, kUpdateItem, "AVCounters. Failed to close statementUpdateItem"},
          {&statementGetItems_, kGetItems, "AVCounters.Failed to close statementGetItems"},
          {&statementGetTotalScannedWithBeginDate_, kGetTotal,
           "AVCounters. Failed to close statementGetTotalScannedWithBeginDate"},
          {&statementUpdatePermCounter_, kUpdatePerm, "AVCounters. Failed to close statementUpdatePermCounter"},
          {&statementGetPermCounter_, kGetPerm, "AVCounters. Failed to close statementGetPermCounter"},
          {&statementInitPermCounter_, kInitPerm, "AVCounters. Failed to close statementInitPermCounter"}};
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  // The one store without the one-connection limit, and the reason sqlx keeps a pool: the
  // route's reads and the loop's record keeping each get a connection of their own instead of
  // queueing behind each other.
  auto db = sqlx::OpenStore(path, {kTables}, sqlx::kPooled);
  if (!db) return db.error();
  auto s = std::make_shared<Store>();
  s->database_ = *db;
  if (Err e = sqlx::PrepareStatements(**db, s->statements())) return e;
  return s;
}

// Returns the new row's ID, which a later UpdateItem needs in Record::ID.
Result<std::int64_t> Store::InsertItem(const Record& r) {
  auto res = statementInsertItem_->Exec({r.Date, r.StartTime, r.ScannedOASFiles, r.ScannedUrls});
  if (!res) return res.error();
  log::Root().Debug("AVCounters. New counters inserted",
                    {{"startTime", r.StartTime}, {"ScannedOASFiles", r.ScannedOASFiles}});
  return res->lastInsertId;
}

// r.ID must come from InsertItem or GetItems: with an unknown ID, such as the default 0, the
// REPLACE adds a row instead of changing one.
Err Store::UpdateItem(const Record& r) {
  auto res = statementUpdateItem_->Exec({r.ID, r.Date, r.StartTime, r.ScannedOASFiles, r.ScannedUrls});
  if (!res) return res.error();
  log::Root().Debug("AVCounters. Counters updated",
                    {{"id", r.ID}, {"startTime", r.StartTime}, {"ScannedOASFiles", r.ScannedOASFiles}});
  return {};
}

// A run without rows gives an empty vector, not an error.
Result<std::vector<Record>> Store::GetItems(std::uint64_t startTime) {
  auto rows = statementGetItems_->Query({startTime});
  if (!rows) return rows.error();
  std::vector<Record> out;
  while (rows->Next()) {
    Record r;
    if (Err e = rows->Scan(r.ID, r.Date, r.StartTime, r.ScannedOASFiles, r.ScannedUrls)) return e;
    out.push_back(r);
  }
  // Reading can also stop on a failure, and without this check a cut-off list would pass for the
  // whole run.
  if (Err e = rows->Error()) return e;
  return out;
}

// With rows of 10, 20 and 30 files dated 5, 6 and 7 May, a bound of 6 May gives 50. SUM over no
// rows is NULL, which the query turns into 0.
Result<std::uint64_t> Store::GetTotalScannedWithStartDate(const clock::Time& from) {
  std::uint64_t n = 0;
  if (Err e = statementGetTotalScannedWithBeginDate_->QueryRow({from}, n)) return e;
  return n;
}

// The value takes effect only when the name is new; the log line is written either way.
Err Store::InitPermanentCounter(const std::string& name, std::uint64_t value) {
  auto r = statementInitPermCounter_->Exec({name, value});
  if (!r) return r.error();
  log::Root().Debug("AVCounters. Permanent counter inited", {{"name", name}, {"addedValue", value}});
  return {};
}

Result<std::uint64_t> Store::GetPermanentCounter(const std::string& name) {
  std::uint64_t v = 0;
  if (Err e = statementGetPermCounter_->QueryRow({name}, v)) return e;
  return v;
}

Err Store::UpdatePermanentCounter(const std::string& name, std::uint64_t added) {
  // Arguments follow the placeholders in the SQL: the amount first, then the name.
  auto r = statementUpdatePermCounter_->Exec({added, name});
  if (!r) return r.error();
  log::Root().Debug("AVCounters. Permanent counter updated", {{"name", name}, {"addedValue", added}});
  return {};
}

// Closes the statements only; database_ stays held by the Store.
void Store::prepareToClose() { sqlx::CloseStatements(statements()); }

}  // namespace sentrel::counters
