/*
 * Keeps quarantine state in three SQLite tables through statements prepared once on a shared
 * sqlx::DB. NewDataProvider opens the database, creates the tables and then prepares the
 * statements, an order the other methods rely on. Single writes run directly on a prepared
 * statement, the item sync runs in one immediate transaction, and long runs are cut into paced
 * transactions by InBatches. A step inside a batch passes its Tx on to SaveItemEvent, GetItem or
 * DeleteItem, so that their work shares the connection and the outcome of that transaction.
 */
#include "sentrel/internal/quarantine/store.h"

#include <thread>

#include "sentrel/internal/log/log.h"

namespace sentrel::quarantine {
namespace {

// The declared column types matter when reading back: quarantine_events.Timestamp is DATETIME and
// scans into a time, while quarantine_items.Timestamp is TEXT, so the integer bound to it is
// stored as digits and parsed again by the int64 scan.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS quarantine ("
    "id INTEGER PRIMARY KEY, quarantine_json TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS quarantine_items ("
    "ArchiveName TEXT NOT NULL PRIMARY KEY, FilePath TEXT NOT NULL, FileName TEXT NOT NULL, "
    "Timestamp TEXT NOT NULL, Initiator TEXT NOT NULL, FileHash TEXT NOT NULL, FileHashType TEXT NOT NULL, "
    "ThreatName TEXT NOT NULL, FileHashMD5 TEXT NOT NULL, FileHashSHA1 TEXT NOT NULL, "
    "FileHashSHA256 TEXT NOT NULL, PlanName TEXT NOT NULL, SyncTimestamp DATETIME);"
    "CREATE TABLE IF NOT EXISTS quarantine_events ("
    "Id INTEGER PRIMARY KEY, Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, ArchiveName TEXT NOT NULL, "
    "FilePath TEXT NOT NULL, FileName TEXT NOT NULL, ThreatName TEXT NOT NULL, Initiator TEXT NOT NULL, "
    "PlanName TEXT NOT NULL, Action TEXT NOT NULL, Result TEXT NOT NULL, Description TEXT NOT NULL);";

constexpr const char* kAddOrReplaceData = "REPLACE INTO quarantine(id, quarantine_json) VALUES (?, ?)";
// The placeholders follow the column list, and both SyncItemsByEvents and AddOrReplaceItem bind in
// this order; a column added here has to be added to both. Writing CURRENT_TIMESTAMP is what marks
// a row as seen by a running sync.
constexpr const char* kAddOrReplaceItem =
    "REPLACE INTO quarantine_items(ArchiveName, FilePath, FileName, Timestamp, Initiator, FileHash, FileHashType, "
    "ThreatName, FileHashMD5, FileHashSHA1, FileHashSHA256, PlanName, SyncTimestamp) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
// Id and Timestamp are left out, so SQLite assigns the next row id and the current time.
constexpr const char* kInsertEvent =
    "INSERT INTO quarantine_events(ArchiveName, FilePath, FileName, ThreatName, Initiator, PlanName, Action, "
    "Result, Description) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kGetItem =
    "SELECT ArchiveName, FilePath, FileName, Timestamp, Initiator, FileHash, FileHashType, ThreatName, "
    "FileHashMD5, FileHashSHA1, FileHashSHA256, PlanName FROM quarantine_items WHERE ArchiveName=?";
constexpr const char* kRemoveItem = "DELETE FROM quarantine_items WHERE ArchiveName = ?";
// With a greatest Id of 10050 and a retention of 10000, rows with Id below 50 go and 50 to 10050
// stay. On an empty table MAX is NULL, the comparison is NULL and nothing is deleted.
constexpr const char* kRetainEvents =
    "DELETE FROM quarantine_events WHERE Id < (SELECT MAX(Id) - ? FROM quarantine_events)";

// GetItemEvents scans by position, so this column order and its Scan call have to change together.
constexpr const char* kEventsSelect =
    "SELECT Id, Timestamp, ArchiveName, FilePath, FileName, ThreatName, Initiator, PlanName, Action, Result, "
    "Description FROM quarantine_events";

}  // namespace

Result<std::shared_ptr<DataProvider>> DataProvider::NewDataProvider(const std::string& path) {
  auto d = std::make_shared<DataProvider>();
  if (Err e = d->initDB(path)) return Wrapf(e, "failed to initialize quarantine database");
  // Preparing compiles against the schema, so the tables must already exist at this point.
  if (Err e = d->prepareStatements()) return Wrapf(e, "failde to prepare statements");
  return d;
}

// One list serves both prepareStatements and prepareToClose, so a statement added here is covered
// by both. The entries point at members of this object, which must outlive their use.
std::vector<sqlx::Statement> DataProvider::statements() {
  return {
      {&addOrReplaceDataStmt_, kAddOrReplaceData, "Quaratine manager: failed to close addOrReplaceDataStmt",
       "addOrReplaceDataStmt"},
      {&addOrReplaceItemStmt_, kAddOrReplaceItem, "Quaratine manager: failed to close addOrReplaceItemStmt",
       "addOrReplaceItemStmt"},
      {&insertEventStmt_, kInsertEvent, "Quaratine manager: failed to close insertEventStmt", "insertEventStmt"},
      {&getItemStmt_, kGetItem, "Quaratine manager: failed to close getItemStmt", "getItemStmt"},
      {&removeItemStmt_, kRemoveItem, "Quaratine manager: failed to close removeItemStmt", "removeItemStmt"},
      {&retainEventsStmt_, kRetainEvents, "Quaratine manager: failed to close retainEventsStmt", "retainEventsStmt"}};
}

Err DataProvider::initDB(const std::string& path) {
  auto db = sqlx::OpenStore(path, {kTables}, sqlx::kOneConnection);
  if (!db) return db.error();
  database_ = *db;
  return {};
}

Err DataProvider::prepareStatements() { return sqlx::PrepareStatements(*database_, statements()); }

Err DataProvider::AddOrReplaceQuarantineData(std::string_view text) {
  // The id is fixed at 1, so each call replaces the single row of the table.
  if (auto r = addOrReplaceDataStmt_->Exec({1, text}); !r) {
    return Wrapf(r.error(), "failed to add or replace quarantine data");
  }
  return {};
}

// Works by mark and sweep: clear every SyncTimestamp, write the listed items with a fresh one,
// then delete the rows still NULL. With A and B stored and B and C in the list, A is deleted and B
// and C remain. An empty list empties the table.
Err DataProvider::SyncItemsByEvents(const Items& items) {
  // The sync writes from its first statement; IMMEDIATE takes the write lock at BEGIN so that
  // a writer on another handle of monitoring.db makes it wait instead of fail.
  auto tx = database_->Begin(sqlx::TxMode::kImmediate);
  if (!tx) return tx.error();
  // Undoes the whole sync and hands back the error that caused it; a failing rollback is only
  // logged.
  auto fail = [&](const Err& e) {
    if (Err rb = tx->Rollback()) log::Root().Error("Failed to rollback transaction", {{"error", rb}});
    return e;
  };
  if (auto r = tx->Exec("UPDATE quarantine_items SET SyncTimestamp = NULL"); !r) return fail(r.error());
  auto st = tx->Prepare(kAddOrReplaceItem);
  if (!st) return fail(st.error());
  for (const Event& ev : items.List) {
    const Item& i = ev.Payload.Payload;
    auto r = st->Exec({i.ArchiveName, i.FilePath, i.FileName, i.Timestamp, i.Initiator, i.FileHash, i.FileHashType,
                       i.ThreatName, i.FileHashMD5, i.FileHashSHA1, i.FileHashSHA256, i.PlanName});
    if (!r) {
      // The statement lives on the transaction's connection, which Rollback gives back to the
      // pool, so it is finalised first. The same holds before the Commit below.
      st->Close();
      return fail(r.error());
    }
  }
  st->Close();
  if (auto r = tx->Exec("DELETE FROM quarantine_items where SyncTimestamp is NULL"); !r) return fail(r.error());
  return tx->Commit();
}

Err DataProvider::AddOrReplaceItem(const Item& i) {
  auto r = addOrReplaceItemStmt_->Exec({i.ArchiveName, i.FilePath, i.FileName, i.Timestamp, i.Initiator, i.FileHash,
                                        i.FileHashType, i.ThreatName, i.FileHashMD5, i.FileHashSHA1, i.FileHashSHA256,
                                        i.PlanName});
  if (!r) return Wrapf(r.error(), "failed to add or replace quarantine item");
  return {};
}

Err DataProvider::SaveItemEvent(const ItemEvent& e, sqlx::Tx* tx) {
  // A vector, as the values outlive the statement that builds them.
  const std::vector<sqlx::Arg> args = {e.ArchiveName, e.FilePath, e.FileName, e.ThreatName, e.Initiator,
                                       e.PlanName,    e.Action,   e.Result,   e.Description};
  // With a tx the prepared statement runs on the connection the transaction already holds; without
  // one it asks the pool for a connection.
  auto r = tx ? tx->Exec(*insertEventStmt_, args) : insertEventStmt_->Exec(args);
  if (!r) return Wrapf(r.error(), "failed to save event ");
  return {};
}

Result<Item> DataProvider::GetItem(const std::string& archiveName, sqlx::Tx* tx) {
  auto rows = tx ? tx->Query(*getItemStmt_, {archiveName}) : getItemStmt_->Query({archiveName});
  if (!rows) return Wrapf(rows.error(), "failed to get quarantine item");
  // Next returns false both for no row and for a failed read; Error tells them apart, and a
  // missing archive name becomes ErrNoRows.
  if (!rows->Next()) {
    return Wrapf(rows->Error() ? rows->Error() : sqlx::ErrNoRows(), "failed to scan row");
  }
  Item i;
  if (Err e = rows->Scan(i.ArchiveName, i.FilePath, i.FileName, i.Timestamp, i.Initiator, i.FileHash, i.FileHashType,
                         i.ThreatName, i.FileHashMD5, i.FileHashSHA1, i.FileHashSHA256, i.PlanName)) {
    return Wrapf(e, "failed to scan row");
  }
  return i;
}

// Deleting a name that is not stored succeeds, since the number of changed rows is not looked at.
Err DataProvider::DeleteItem(const std::string& archiveName, sqlx::Tx* tx) {
  auto r = tx ? tx->Exec(*removeItemStmt_, {archiveName}) : removeItemStmt_->Exec({archiveName});
  if (!r) return Wrapf(r.error(), "failed to delete quarantine item");
  return {};
}

Err DataProvider::InBatches(std::size_t n, const std::function<void(sqlx::Tx&, std::size_t)>& step,
                            const std::function<void(std::size_t, std::size_t, const Err&)>& settled, Pacing pacing) {
  using Clock = std::chrono::steady_clock;
  std::size_t from = 0;
  while (from < n) {
    if (from > 0) std::this_thread::sleep_for(pacing.gap);
    auto tx = database_->Begin(sqlx::TxMode::kImmediate);
    if (!tx) {
      settled(from, n, tx.error());
      return tx.error();
    }
    // The clock starts once the write lock is held, so time spent waiting for the lock does not
    // shorten the batch.
    const auto until = Clock::now() + pacing.hold;
    std::size_t to = from;
    // The body runs before the clock is read, so each transaction makes progress even with a zero
    // hold. With n = 5, a hold of 200 ms and steps of exactly 100 ms, the batches are [0, 2), [2,
    // 4) and [4, 5). A step returns nothing, so its own failures do not stop the loop.
    do {
      step(*tx, to++);
    } while (to < n && Clock::now() < until);
    if (Err e = tx->Commit()) {  // a failed commit is rolled back
      settled(from, n, e);
      return e;
    }
    settled(from, to, Err());
    from = to;
  }
  return {};
}

Result<std::vector<ItemEvent>> DataProvider::GetItemEvents(const std::string& value, std::string_view op, bool desc,
                                                           const std::string& limit) {
  // Only fixed pieces make up the text: the comparison comes from GetSQLCompareOperator's
  // table, the id and the limit are bound.
  std::string sql = kEventsSelect;
  // Binding requires as many values as there are placeholders, so this test and the choice of
  // Query arguments below must agree. The id is bound as text; SQLite converts it to a number for
  // the comparison because Id is an INTEGER column.
  if (!value.empty()) {
    sql += " WHERE Id ";
    sql += GetSQLCompareOperator(op);
    sql += " ?";
  }
  sql += desc ? " ORDER BY Id DESC" : " ORDER BY Id ASC";
  sql += " LIMIT ?";
  auto st = database_->Prepare(sql);
  if (!st) return Wrapf(st.error(), "failed to prepare getEventsStmt");
  Result<sqlx::Rows> rows = value.empty() ? (*st)->Query({limit}) : (*st)->Query({value, limit});
  if (!rows) {
    (void)(*st)->Close();  // the query's failure is the one returned
    return Wrapf(rows.error(), "failed to get guarantine events");
  }
  std::vector<ItemEvent> out;
  Err err;
  while (rows->Next()) {
    ItemEvent e;
    sqlx::Time at;
    if (Err se = rows->Scan(e.ID, at, e.ArchiveName, e.FilePath, e.FileName, e.ThreatName, e.Initiator, e.PlanName,
                            e.Action, e.Result, e.Description)) {
      err = Wrapf(se, "failed to get guarantine events: failed to scan row");
      break;
    }
    e.Timestamp = at.sec;
    out.push_back(std::move(e));
  }
  // A scan error found in the loop takes precedence; otherwise this catches a read that failed
  // part way and merely looked like the end of the rows.
  if (!err && rows->Error()) err = Wrapf(rows->Error(), "failed to get guarantine events");
  // The rows hold a shared lock on the statement and the lease of its connection, and Stmt::Close
  // waits for both. After a break out of the loop they are still held, so closing the statement
  // first would block for good.
  rows->Close();
  (void)(*st)->Close();  // a one-off statement; the rows' outcome is what the caller gets
  if (err) return err;
  return out;
}

Err DataProvider::RetainEvents() {
  if (auto r = retainEventsStmt_->Exec({kEventsRetention}); !r) {
    return Wrapf(r.error(), "failed to retain quarantine events");
  }
  return {};
}

void DataProvider::prepareToClose() { sqlx::CloseStatements(statements()); }

}  // namespace sentrel::quarantine
