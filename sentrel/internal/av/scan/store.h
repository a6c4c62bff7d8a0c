#pragma once
// The scan report store: the file monitoring-av.db with its table scan_reports.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sentrel/internal/av/scan/report.h"
#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/sqlx/store.h"

namespace sentrel::scan {

// The store as the counters module reads it.
class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  // The newest `limit` reports (a negative limit: all).
  virtual Result<std::vector<ReportData>> ReportsAll(std::int64_t limit) = 0;
  // Newest first, at most `limit` reports whose FinishedTimestamp is not less than `from`,
  // compared as SQLite compares the stored text with the bound time text.
  virtual Result<std::vector<ReportData>> ReportsFrom(const clock::Time& from, std::int64_t limit) = 0;
};

class Store : public InfoProvider {
 public:
  // Opens (creating) the file, makes the table, limits the handle to one connection and
  // prepares the statements.
  static Result<std::shared_ptr<Store>> Open(const std::string& path, std::int64_t scanRetention);

  // Stores (replacing a report of the same TaskID), then keeps the newest scanRetention rows;
  // a failed retention is logged, not returned. Returns once the report is on disk. Reports
  // pushed while another push commits are stored together in the next transaction, each with
  // its own statements in the order they came, so that one write to disk serves them all.
  Err AddReport(const ReportData& r);
  Result<std::vector<ReportData>> ReportsAll(std::int64_t limit) override;
  Result<std::vector<ReportData>> ReportsFrom(const clock::Time& from, std::int64_t limit) override;
  // The newest `limit` reports as the list reply's JSON, written from the columns. The last
  // reply is kept and given again while the database's DataState says that nothing it shows
  // can have changed: no commit by another connection or process, no row changed through the
  // store's own connection, no schema change. Its bytes are the ones a fresh read writes.
  Result<reply::ListText> ListJSON(std::int64_t limit);
  // How many list replies were written from rows rather than given again: for tests.
  std::uint64_t ListsWritten() const { return listsWritten_.load(); }
  // Closes the statements (the module's loop, at shutdown); later calls fail with "closed".
  void prepareToClose();

  const std::shared_ptr<sqlx::DB>& Database() const { return database_; }

 private:
  std::vector<sqlx::Statement> statements();

  // One report waiting for the transaction that stores it.
  struct Pending {
    ReportData report;
    bool done = false;
    Err err;     // the report was not stored
    Err retain;  // stored, but the retention after it failed
  };
  // Stores the reports of one group in one transaction and marks each done.
  void storeGroup(const std::vector<std::shared_ptr<Pending>>& group);

  std::shared_ptr<sqlx::DB> database_;
  std::shared_ptr<sqlx::Stmt> statementAddReport_;
  std::shared_ptr<sqlx::Stmt> statementGetReports_;
  std::shared_ptr<sqlx::Stmt> statementGetReportsFrom_;
  std::shared_ptr<sqlx::Stmt> statementDeleteReport_;
  std::int64_t scanRetention_ = 0;

  // The reports waiting for the next transaction, and whether a push is storing a group now.
  std::mutex groupMu_;
  std::condition_variable groupCv_;
  std::vector<std::shared_ptr<Pending>> waiting_;
  bool storing_ = false;

  // The last list reply, with the limit it answered and the state it was read in.
  struct CachedList {
    std::int64_t limit;
    sqlx::DataState state;
    reply::ListText list;
  };
  std::mutex cacheMu_;
  std::shared_ptr<const CachedList> cached_;
  std::atomic<std::uint64_t> listsWritten_{0};
};

// Reads every row of a SELECT * over scan_reports; the first unreadable row fails the read.
// expected: how many rows the query may give, to size the list (capped).
Result<std::vector<ReportData>> ReadReports(sqlx::Rows& rows, std::int64_t expected = 0);
// The same rows as the JSON that AppendJSON writes for the reports ReadReports reads, each
// value written from its column, with the same failures; the number of reports written.
Result<std::size_t> WriteReports(sqlx::Rows& rows, reply::ListWriter& list);

}  // namespace sentrel::scan
