/*
 * Keeps threat alerts in one SQL table and reads them back newest first. Open creates the table
 * and index if needed and prepares four statements, which the other methods run and prepareToClose
 * closes. Both list forms read through ForEachItem, one collecting records and the other writing
 * JSON text straight from the cursor. Errors are handed back to the caller and not logged here.
 */
#include "sentrel/internal/threat/store.h"

#include "sentrel/internal/log/log.h"

namespace sentrel::threat {
namespace {

// The column order is a contract: kGetItems selects * and ForEachItem scans by position, so a
// column moved or added here must be matched there. An existing table is left as it is, so changes
// here do not reach files already created.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS threat_items ("
    "AlertID TEXT PRIMARY KEY, ActivityID TEXT, ActionTaken TEXT, FileHashMD5 TEXT, FileHashSHA1 "
    "TEXT, "
    "FileHashSHA256 TEXT, FileName TEXT NOT NULL, FilePath TEXT NOT NULL, PlanID TEXT, PlanName "
    "TEXT, "
    "ResourceID TEXT, ResourceName TEXT, ThreatName TEXT, AddedTimestamp DATETIME)";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_path_id ON threat_items (AlertId, FileName, FilePath)";
// A row with the same AlertID is replaced as a whole, and its time is set anew, so an alert pushed
// again moves to the front of the list. The 13 placeholders must stay in the order in which
// addItem binds its values.
constexpr const char* kReplaceItem =
    "REPLACE INTO threat_items(AlertID, ActivityID, ActionTaken, FileHashMD5, FileHashSHA1, "
    "FileHashSHA256, "
    "FileName, FilePath, PlanID, PlanName, ResourceID, ResourceName, ThreatName, AddedTimestamp) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
// b is the row with the given id, and a is every row with the same file name and path, b included.
// With A and B on /tmp/x and D on /tmp/y, all named f.exe, the id A removes A and B. An unknown id
// gives no b, so nothing is removed.
constexpr const char* kDeleteItem =
    "DELETE FROM threat_items WHERE AlertId IN (SELECT a.AlertId FROM threat_items a INNER JOIN "
    "threat_items b "
    "ON b.AlertId = ? AND a.FileName = b.FileName AND a.FilePath = b.FilePath)";
// A negative LIMIT means no limit. Rows stored within the same second tie, and their order is then
// not defined.
constexpr const char* kGetItems = "SELECT * FROM threat_items ORDER BY AddedTimestamp DESC LIMIT ?";
constexpr const char* kCountItems = "SELECT COUNT(1) FROM threat_items";

}  // namespace

// One list for both preparing and closing, so a new statement needs only one entry. The entries
// point at the members of this object and must not outlive it.
std::vector<sqlx::Statement> Store::statements() {
  return {{&statementReplaceItem_, kReplaceItem, "Threat: failed to close statementReplaceItem"},
          {&statementDeleteItem_, kDeleteItem, "Threat: failed to close statementDeleteItem"},
          {&statementGetItems_, kGetItems, "Threat: failed to close statementGetItems"},
          {&statementCountItems_, kCountItems, "Threat: failed to close statementCountItems"}};
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  auto db = sqlx::OpenStore(path, {kCreateTable, kCreateIndex}, sqlx::kOneConnection);
  if (!db) return db.error();
  auto s = std::make_shared<Store>();
  s->database_ = *db;
  // Comes after the schema has been run, because the statements name a table that a new file does
  // not have before.
  if (Err e = sqlx::PrepareStatements(**db, s->statements())) return e;
  return s;
}

Err Store::addItem(const Data& d) {
  auto r = statementReplaceItem_->Exec({d.AlertID, d.ActivityID, d.ActionTaken, d.FileHashMD5, d.FileHashSHA1,
                                        d.FileHashSHA256, d.FileName, d.FilePath, d.PlanID, d.PlanName, d.ResourceID,
                                        d.ResourceName, d.ThreatName});
  if (!r) return r.error();
  log::Root().Info("Threat added", {{"alertId", d.AlertID}, {"path", d.FilePath}, {"name", d.FileName}});
  return {};
}

Err Store::deleteItem(const std::string& alertId) {
  auto r = statementDeleteItem_->Exec({alertId});
  if (!r) return r.error();
  log::Root().Info("Threat deleted", {{"alertId", alertId}});
  return {};
}

namespace {

// Reads the rows of kGetItems, handing each to `each`.
template <class F>
Err ForEachItem(sqlx::Stmt& st, std::int64_t limit, F each) {
  auto rows = st.Query({limit});
  if (!rows) return rows.error();
  // One record is reused for all rows. A callback may move its strings out, since the next Scan
  // assigns every field again.
  Data d;
  while (rows->Next()) {
    if (Err e = rows->Scan(d.AlertID, d.ActivityID, d.ActionTaken, d.FileHashMD5, d.FileHashSHA1, d.FileHashSHA256,
                           d.FileName, d.FilePath, d.PlanID, d.PlanName, d.ResourceID, d.ResourceName, d.ThreatName,
                           d.Created)) {
      return e;
    }
    each(d);
  }
  // The loop also ends when reading fails, so the cursor's error is returned to keep a cut-off
  // list from passing as a complete one.
  return rows->Error();
}

}  // namespace

Result<std::string> DataProvider::itemsJSON(std::int64_t limit) {
  auto list = items(limit);
  if (!list) return list.error();
  if (list->empty()) return std::string("null");
  std::string out = "[";
  for (Data& d : *list) {
    if (out.size() > 1) out += ',';
    AppendJSON(out, d);
    d = {};
  }
  out += ']';
  return out;
}

Result<std::vector<Data>> Store::items(std::int64_t limit) {
  std::vector<Data> out;
  if (Err e = ForEachItem(*statementGetItems_, limit, [&](Data& d) { out.push_back(std::move(d)); })) return e;
  return out;
}

Result<std::string> Store::itemsJSON(std::int64_t limit) {
  // The first item tells the size of the others: the text gets its room at once, instead of
  // doublings that leave it up to twice its size.
  auto count = itemsCount();
  if (!count) return count.error();
  // Used only to size the buffer. With 50 rows a limit of 100 or -1 gives 50, and a limit of 10
  // gives 10.
  const std::int64_t expected = limit < 0 ? *count : std::min(limit, *count);
  std::string out = "[";
  bool sized = false;
  if (Err e = ForEachItem(*statementGetItems_, limit, [&](const Data& d) {
        if (out.size() > 1) out += ',';
        AppendJSON(out, d);
        if (sized) return;
        sized = true;
        // An eighth more for items a little larger than the first.
        const std::size_t room = out.size() * static_cast<std::size_t>(std::max<std::int64_t>(expected, 1));
        out.reserve(room + room / 8 + 2);
      })) {
    return e;
  }
  // Only the opening bracket is there, so no row was read.
  if (out.size() == 1) return std::string("null");
  out += ']';
  return out;
}

Result<std::int64_t> Store::itemsCount() {
  std::int64_t n = 0;
  if (Err e = statementCountItems_->QueryRow({}, n)) return e;
  return n;
}

void Store::prepareToClose() { sqlx::CloseStatements(statements()); }

}  // namespace sentrel::threat
