#pragma once
// The service's thin layer over the sqlite3 C API: handles with a small connection pool,
// statements prepared once and run many times, result rows, and transactions. SQL is always
// fixed text with bound values; nothing here builds SQL from data.
//
// Values follow the stores' conventions: times are bound as text in their own zone
// ("2024-05-01 00:00:00+02:00") and read back from DATE, DATETIME and TIMESTAMP columns;
// BOOLEAN columns read integers as "greater than 0"; unsigned counts of 2^63 or more are
// refused rather than stored wrapped.

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/errors/err.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace sentrel::sqlx {

using clock::Time;

// "sql: no rows in result set"
const Err& ErrNoRows();
// "sql: statement is closed": a statement used after its module closed it.
const Err& ErrStmtClosed();
// "sql: database is closed"
const Err& ErrDBClosed();

// One bound value.
class Arg {
 public:
  Arg(std::nullptr_t) : kind_(kNull) {}                              // NOLINT
  Arg(bool v) : kind_(kInt), i_(v ? 1 : 0) {}                        // NOLINT
  Arg(int v) : kind_(kInt), i_(v) {}                                 // NOLINT
  Arg(long v) : kind_(kInt), i_(v) {}                                // NOLINT
  Arg(long long v) : kind_(kInt), i_(v) {}                           // NOLINT
  Arg(unsigned v) : kind_(kInt), i_(v) {}                            // NOLINT
  Arg(unsigned long v) : Arg(static_cast<unsigned long long>(v)) {}  // NOLINT
  Arg(unsigned long long v);                                         // NOLINT
  Arg(double v) : kind_(kReal), d_(v) {}                             // NOLINT
  Arg(std::string_view v) : kind_(kText), s_(v) {}                   // NOLINT
  Arg(const std::string& v) : kind_(kText), s_(v) {}                 // NOLINT
  Arg(const char* v) : kind_(kText), s_(v) {}                        // NOLINT
  Arg(const Time& t);                                                // NOLINT

 private:
  friend class Binder;
  enum Kind { kNull, kInt, kReal, kText, kOwnedText, kBadUnsigned };
  Kind kind_;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
  std::string owned_;
};
// The bound values of one call: a braced list, or a vector for lists of any length (an
// IN (...) list of ids, a multi-row VALUES).
class Args {
 public:
  Args() = default;
  // A parameter only: the braced list lives until the call's full expression ends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  Args(std::initializer_list<Arg> l) : p_(l.begin()), n_(l.size()) {}  // NOLINT
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Args(const std::vector<Arg>& v) : p_(v.data()), n_(v.size()) {}  // NOLINT
  const Arg* begin() const { return p_; }
  const Arg* end() const { return p_ + n_; }
  std::size_t size() const { return n_; }

 private:
  const Arg* p_ = nullptr;
  std::size_t n_ = 0;
};

struct ExecResult {
  std::int64_t lastInsertId = 0;
  std::int64_t rowsAffected = 0;
};

class DB;
class Stmt;

// One sqlite3 connection. Owned by its DB's pool; used by one task at a time.
// What one connection would read differently from before: a commit by any other connection
// (PRAGMA data_version, which also sees other processes), a row changed through this
// connection (its total changes) and a schema change by anyone (the schema cookie). Equal
// states of the same connection read the same data; a cache of what was read keeps its state.
struct DataState {
  const void* conn = nullptr;
  std::int64_t dataVersion = 0;
  std::int64_t schemaVersion = 0;
  std::int64_t changes = 0;
  friend bool operator==(const DataState&, const DataState&) = default;
};

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  sqlite3* raw() const { return db_; }
  // The connection's DataState: inside a transaction, as that transaction reads; else in one
  // read transaction of its own.
  Result<DataState> State();

 private:
  sqlite3* db_;
  // The statements State runs, prepared at its first call.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* dataVersion_ = nullptr;
  sqlite3_stmt* schemaVersion_ = nullptr;
  sqlite3_stmt* end_ = nullptr;
};

// A connection taken from the pool; returns it when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<DB> db, Conn* c) : db_(std::move(db)), conn_(c) {}
  Lease(Lease&& o) noexcept : db_(std::move(o.db_)), conn_(std::exchange(o.conn_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Release(); }
  Conn* get() const { return conn_; }
  void Release();

 private:
  std::shared_ptr<DB> db_;
  Conn* conn_ = nullptr;
};

// The rows of a query. Holds its connection (and, for a prepared statement, keeps that
// statement from being closed) until it is destroyed or has been read to its end.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows() { Close(); }

  // Steps to the next row; false at the end or on an error (see Error).
  bool Next();
  Err Error() const { return err_; }
  void Close();

  // Reads the current row's columns in order into the targets (std::string, std::int64_t,
  // std::uint64_t, bool, double, Time).
  template <class... T>
  Err Scan(T&... out) {
    int i = 0;
    Err e;
    ((e ? void() : void(e = Column(i++, out))), ...);
    return e;
  }
  int ColumnCount() const;

  Err Column(int i, std::string& out);
  Err Column(int i, std::int64_t& out);
  Err Column(int i, std::uint64_t& out);
  Err Column(int i, bool& out);
  Err Column(int i, double& out);
  Err Column(int i, Time& out);
  // The text Column(i, std::string&) gives, without a copy where SQLite's own bytes are that
  // text (a TEXT value in a column declared neither as a time nor as a boolean), else converted
  // into scratch. The view lasts until the next step, or the next use of scratch. For readers
  // that write each value straight out: a list reply of hundreds of rows.
  Err ColumnView(int i, std::string_view& out, std::string& scratch);

 private:
  friend class Stmt;
  friend class DB;
  friend class Tx;
  friend class TxStmt;
  enum class Decl { kOther, kTime, kBool };
  // The declared kind of a column that Value found (the column count and the declared types are
  // read at the first column read).
  Decl DeclOf(int i) const { return i < static_cast<int>(decl_.size()) ? decl_[i] : Decl::kOther; }
  void ReadDecls();
  // Column i of the current row, or null past the last column.
  sqlite3_value* Value(int i);
  Err ScanErr(int i, const std::string& what);
  template <class I>
  Err IntColumn(int i, I& out, const char* type_name);

  Lease lease_;
  std::shared_lock<std::shared_mutex> use_;
  sqlite3_stmt* st_ = nullptr;
  bool finalize_ = false;  // a one-off statement, finalised with the rows
  bool done_ = false;
  Err err_;
  std::vector<Decl> decl_;
  int columns_ = -1;            // the column count, read with decl_
  std::shared_ptr<void> keep_;  // the owner of st_, when it must outlive a caller's handle
};

// A statement prepared once and run many times, on whichever connection of the pool is free.
// Close() finalises it; afterwards every use answers ErrStmtClosed().
class Stmt : public std::enable_shared_from_this<Stmt> {
 public:
  Stmt(std::shared_ptr<DB> db, std::string sql) : db_(std::move(db)), sql_(std::move(sql)) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  const std::string& SQL() const { return sql_; }
  Result<ExecResult> Exec(Args args = {});
  Result<Rows> Query(Args args = {});
  // The first row into the targets; ErrNoRows() when there is none.
  template <class... T>
  Err QueryRow(Args args, T&... out) {
    auto rows = Query(args);
    if (!rows) return rows.error();
    if (!rows->Next()) return rows->Error() ? rows->Error() : ErrNoRows();
    return rows->Scan(out...);
  }
  Err Close();
  bool Closed() const;

 private:
  friend class DB;
  friend class Tx;
  Result<ExecResult> ExecOn(Conn* c, Args args);
  // Rows over this statement on a connection the caller holds.
  Result<Rows> QueryOn(Conn* c, Args args);
  // The statement for this connection, prepared on first use there.
  Result<sqlite3_stmt*> On(Conn* c);

  std::shared_ptr<DB> db_;
  const std::string sql_;
  mutable std::shared_mutex use_mu_;  // shared while running, exclusive to close
  bool closed_ = false;
  std::mutex map_mu_;
  std::vector<std::pair<Conn*, sqlite3_stmt*>> prepared_;
};

// A statement prepared inside a transaction, on the transaction's connection.
class TxStmt {
 public:
  TxStmt() = default;
  TxStmt(TxStmt&& o) noexcept : conn_(o.conn_), st_(std::exchange(o.st_, nullptr)) {}
  TxStmt& operator=(TxStmt&&) noexcept;
  ~TxStmt() { Close(); }
  Result<ExecResult> Exec(Args args = {});
  // Rows over this statement; read or close them before the statement runs again.
  Result<Rows> Query(Args args = {});
  void Close();

 private:
  friend class Tx;
  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

enum class TxMode {
  kDeferred,
  // Takes the write lock at BEGIN, so that a transaction that reads before it writes cannot
  // fail half-way with "database is locked" when another connection writes the same file.
  kImmediate,
};

class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(std::exchange(o.done_, true)) {}
  Tx& operator=(Tx&& o) noexcept {
    if (this != &o) {
      if (!done_) (void)Rollback();  // as in the destructor: the transaction is abandoned
      lease_ = std::move(o.lease_);
      done_ = std::exchange(o.done_, true);
    }
    return *this;
  }
  // Rolls back unless committed.
  ~Tx();
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // Runs a statement prepared on the handle, on this transaction's connection.
  Result<ExecResult> Exec(Stmt& st, Args args = {});
  // The same for a query; read or close the rows before the transaction ends.
  Result<Rows> Query(Stmt& st, Args args = {});
  // The connection's DataState as this transaction reads (a deferred transaction starts
  // reading here).
  Result<DataState> State();
  Result<Rows> Query(std::string_view sql, Args args = {});
  Result<TxStmt> Prepare(std::string_view sql);
  Err Commit();
  Err Rollback();

 private:
  friend class DB;
  Lease lease_;
  bool done_ = true;
};

struct Options {
  // How long a statement waits on a database locked by another connection.
  int busyTimeoutMs = 5000;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens (creating when missing) the file at path; the first connection is opened at once so
  // that a file that cannot be opened fails here.
  static Result<std::shared_ptr<DB>> Open(std::string path, Options opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // 0 means no limit. The module stores use 1: their statements then run one at a time. The
  // counters store alone keeps the pool (its reason is at its opening, av/counters/store.cpp).
  void SetMaxOpenConns(int n);
  const std::string& Path() const { return path_; }

  // Runs SQL text; without arguments it may hold several statements.
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // A one-off query, its statement finalised with the rows.
  Result<Rows> Query(std::string_view sql, Args args = {});
  Result<std::shared_ptr<Stmt>> Prepare(std::string sql);
  Result<Tx> Begin(TxMode mode = TxMode::kDeferred);
  // The DataState of a free connection (see there).
  Result<DataState> State();
  // Closes every connection; later uses answer ErrDBClosed().
  Err Close();

  // Takes a free connection, opening one when the limit allows, else waiting.
  Result<Lease> Acquire();
  // Waits until this connection is free and takes it.
  Result<Lease> AcquireConn(Conn* c);

 private:
  friend class Lease;
  DB(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}
  Result<std::unique_ptr<Conn>> OpenConn();
  void Put(Conn* c);

  const std::string path_;
  const Options opts_;
  std::mutex mu_;
  // Acquire waits on cv_ for any connection, AcquireConn on connCv_ for the one in wanted_;
  // a connection coming back then wakes one taker that can use it.
  std::condition_variable_any cv_;
  std::condition_variable_any connCv_;
  std::vector<Conn*> wanted_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  int maxOpen_ = 0;
  int opening_ = 0;
  bool closed_ = false;
};

// "?, ?, ?" for an IN (...) list of n values (n > 0).
std::string Placeholders(std::size_t n);

// The error of the connection's last call, as SQLite words it.
Err SqliteErr(sqlite3* db, int rc);

}  // namespace sentrel::sqlx
