/*
 * Wraps the SQLite C API in a connection pool, reusable statements, transactions and typed row
 * reading. A call takes a Lease on a Conn from DB, finds or prepares its statement there, binds
 * through Binder, and then either runs to completion in StepExec or hands the statement to Rows to
 * be stepped later. Connections are opened without SQLite's own mutex, so only the holder of the
 * lease may touch a connection or its statements. Rows from the pool carry the lease with them;
 * rows made inside a Tx do not, and must be finished before the transaction gives its connection
 * back.
 */
#include "sentrel/internal/sqlx/sqlx.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <type_traits>

namespace sentrel::sqlx {

const Err& ErrNoRows() {
  static const Err e = Err::New("sql: no rows in result set");
  return e;
}
const Err& ErrStmtClosed() {
  static const Err e = Err::New("sql: statement is closed");
  return e;
}
const Err& ErrDBClosed() {
  static const Err e = Err::New("sql: database is closed");
  return e;
}

Err SqliteErr(sqlite3* db, int rc) {
  // The message belongs to the latest call on the connection, so it has to be fetched before
  // another call replaces it. Without a handle only the general text for the code is available.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Err::New(msg ? msg : sqlite3_errstr(rc));
}

Arg::Arg(unsigned long long v) {
  // SQLite integers are signed 64-bit: 9223372036854775807 is taken, 9223372036854775808 is not. A
  // constructor cannot return an error, so the argument is marked and Binder reports it.
  if (v >= (1ULL << 63)) {
    kind_ = kBadUnsigned;
  } else {
    kind_ = kInt;
    i_ = static_cast<std::int64_t>(v);
  }
}

// The formatted text is stored in the argument itself, as there is no caller's string to point at.
Arg::Arg(const Time& t) : kind_(kOwnedText), owned_(clock::FormatSQL(t)) {}

class Binder {
 public:
  // copy: the statement outlives the arguments (a query stepped later), so texts are copied.
  static Err Bind(sqlite3_stmt* st, Args args, bool copy = false) {
    const auto keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    const int want = sqlite3_bind_parameter_count(st);
    // SQLite treats an unbound parameter as NULL without complaint, so a wrong count is refused
    // before anything is bound.
    if (static_cast<int>(args.size()) != want) {
      return Errorf("sql: expected {} arguments, got {}", want, args.size());
    }
    // SQLite numbers parameters from 1.
    int i = 1;
    for (const Arg& a : args) {
      int rc = SQLITE_OK;
      switch (a.kind_) {
        case Arg::kNull:
          rc = sqlite3_bind_null(st, i);
          break;
        case Arg::kInt:
          rc = sqlite3_bind_int64(st, i, a.i_);
          break;
        case Arg::kReal:
          rc = sqlite3_bind_double(st, i, a.d_);
          break;
        case Arg::kText:
          // Without copy the text lives until the statement has run: every call binds all
          // values afresh.
          rc = sqlite3_bind_text64(st, i, a.s_.data(), a.s_.size(), keep, SQLITE_UTF8);
          break;
        case Arg::kOwnedText:
          rc = sqlite3_bind_text64(st, i, a.owned_.data(), a.owned_.size(), keep, SQLITE_UTF8);
          break;
        case Arg::kBadUnsigned:
          return Errorf("sql: converting argument ${} type: uint64 values with high bit set are not supported", i);
      }
      // Earlier values stay bound on this return; the callers clear the bindings or finalise the
      // statement.
      if (rc != SQLITE_OK) return SqliteErr(sqlite3_db_handle(st), rc);
      ++i;
    }
    return {};
  }
};

namespace {

Result<ExecResult> StepExec(sqlite3_stmt* st) {
  sqlite3* db = sqlite3_db_handle(st);
  int rc;
  // Rows the statement yields are stepped over and dropped, so that it runs to its end.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  Err e;
  if (rc != SQLITE_DONE) e = SqliteErr(db, rc);
  // Both numbers belong to the connection and not the statement, so they are read while the caller
  // still holds it. After a statement other than INSERT, UPDATE or DELETE the change count is
  // still that of an earlier one.
  ExecResult r{sqlite3_last_insert_rowid(db), sqlite3_changes64(db)};
  // A statement must be reset before it can be bound again. Clearing the bindings also drops
  // pointers to texts bound without a copy, which may not outlive this call.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (e) return e;
  return r;
}

// The caller owns the returned statement. Only the first statement in the text is compiled; a text
// holding just blanks or a comment compiles to a null statement, which is turned into an error
// here.
Result<sqlite3_stmt*> PrepareOn(Conn* c, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc =
      sqlite3_prepare_v3(c->raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return SqliteErr(c->raw(), rc);
  if (!st) return Err::New("sql: empty statement");
  return st;
}

Err ExecText(Conn* c, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(c->raw(), sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Err e = Err::New(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return e;
}

// A one-off run on a connection held by the caller: without arguments the text may hold
// several statements (as the table set-up runs them); with arguments it is one statement,
// prepared, bound, stepped and finalised here.
Result<ExecResult> ExecOnce(Conn* c, std::string_view sql, Args args) {
  if (args.size() == 0) {
    if (Err e = ExecText(c, std::string(sql).c_str())) return e;
    return ExecResult{sqlite3_last_insert_rowid(c->raw()), sqlite3_changes64(c->raw())};
  }
  auto st = PrepareOn(c, sql);
  if (!st) return st.error();
  Err e = Binder::Bind(*st, args);
  // A failed bind skips the run but still reaches the finalize below.
  Result<ExecResult> r = e ? Result<ExecResult>(e) : StepExec(*st);
  sqlite3_finalize(*st);
  return r;
}

// `want` must be lower case, as only the declared type is folded. SQLite gives a null declared
// type for an expression, which matches nothing.
bool DeclIs(const char* d, std::string_view want) {
  if (!d) return false;
  std::string_view s(d);
  return s.size() == want.size() && std::equal(s.begin(), s.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

template <class I>
bool ParseInt(std::string_view s, I& out) {
  // from_chars does not accept a leading plus, so it is removed: "+12" gives 12. The whole text
  // must be used up, so "12a" and an empty text fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::string FloatText(double v) {
  char buf[64];
  // Gives the shortest text that reads back to the same value: 0.1 becomes "0.1" and 3.0 becomes
  // "3".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

}  // namespace

// ---- Conn, Lease, DB

Conn::~Conn() {
  // The connection's own statements go first; finalising a null one does nothing. sqlite3_close_v2
  // then puts off the actual close while other statements are still open.
  for (sqlite3_stmt* st : {begin_, dataVersion_, schemaVersion_, end_}) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

Result<DataState> Conn::State() {
  // end_ is filled last, so once it is set all four statements are ready.
  if (!end_) {
    for (auto [slot, sql] : {std::pair{&begin_, "BEGIN"},
                             {&dataVersion_, "PRAGMA data_version"},
                             {&schemaVersion_, "PRAGMA schema_version"},
                             {&end_, "COMMIT"}}) {
      auto st = PrepareOn(this, sql);
      if (!st) return st.error();
      *slot = *st;
    }
  }
  // Both versions from one read transaction: one look at the file for both.
  const auto value = [this](sqlite3_stmt* st, std::int64_t& out) -> Err {
    // `out` is written only when a row comes back; BEGIN and COMMIT yield none and leave it alone.
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    Err e = rc == SQLITE_ROW || rc == SQLITE_DONE ? Err() : SqliteErr(db_, rc);
    sqlite3_reset(st);
    return e;
  };
  // The state names its connection because data_version values can be compared only when read on
  // the same one.
  DataState s{this, 0, 0, 0};
  std::int64_t ignored = 0;
  // Inside a transaction the state is the one it reads in; else a read transaction of its own.
  const bool own = sqlite3_get_autocommit(db_) != 0;
  Err e = own ? value(begin_, ignored) : Err();
  if (!e) e = value(dataVersion_, s.dataVersion);
  if (!e) e = value(schemaVersion_, s.schemaVersion);
  // Ends its own read transaction whatever happened inside it.
  if (own && !sqlite3_get_autocommit(db_)) {
    if (Err end = value(end_, ignored); !e) e = end;
    if (!sqlite3_get_autocommit(db_)) (void)ExecText(this, "ROLLBACK");  // the COMMIT's error is the one told
  }
  if (e) return e;
  // data_version does not move for commits made on this same connection; its total change count
  // covers those.
  s.changes = sqlite3_total_changes64(db_);
  return s;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Gives back the connection held so far before taking the other one. Emptying the source
    // ensures that a connection is returned to the pool once.
    Release();
    db_ = std::move(o.db_);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

void Lease::Release() {
  // The pool is dropped after Put, since this may be the last reference to the DB that owns the
  // connection. A second Release finds conn_ null and does nothing.
  if (conn_) db_->Put(conn_);
  conn_ = nullptr;
  db_.reset();
}

Result<std::shared_ptr<DB>> DB::Open(std::string path, Options opts) {
  std::shared_ptr<DB> db(new DB(std::move(path), opts));
  // Opening one connection right away makes a bad path fail here and not at the first query.
  auto c = db->OpenConn();
  if (!c) return c.error();
  db->idle_.push_back(c->get());
  db->all_.push_back(std::move(*c));
  return db;
}

DB::~DB() {
  // Statements hold the DB, so none is left here; connections close with all_.
}

Result<std::unique_ptr<Conn>> DB::OpenConn() {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Err e = SqliteErr(raw, rc);
    // SQLite can hand out a handle even when opening fails, and it has to be closed; the error
    // text is taken from it first.
    sqlite3_close_v2(raw);
    return Wrapf(e, "unable to open database file {}", path_);
  }
  sqlite3_extended_result_codes(raw, 1);
  // Calls on this connection wait up to this long for a lock held elsewhere before they fail as
  // busy.
  sqlite3_busy_timeout(raw, opts_.busyTimeoutMs);
  return std::make_unique<Conn>(raw);
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lk(mu_);
  // Zero means no limit, and negative values count as zero. All waiters are woken, as a raised
  // limit may let several open a connection.
  maxOpen_ = n < 0 ? 0 : n;
  cv_.notify_all();
}

// Prefers an idle connection, then opens a new one if the limit allows, and otherwise waits for
// Put. With no free connection and the limit reached, a task that already holds one and asks for
// another can end up waiting for itself.
Result<Lease> DB::Acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return ErrDBClosed();
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      return Lease(shared_from_this(), c);
    }
    // opening_ counts connections being opened while the mutex is released. With a limit of 2, one
    // open and one being opened, 1 + 1 < 2 is false and a third caller waits.
    if (maxOpen_ == 0 || static_cast<int>(all_.size()) + opening_ < maxOpen_) {
      ++opening_;
      lk.unlock();
      auto c = OpenConn();
      lk.lock();
      --opening_;
      if (!c) {
        // The failed attempt gave up its place under the limit, so waiters look again.
        cv_.notify_all();
        return c.error();
      }
      Conn* raw = c->get();
      all_.push_back(std::move(*c));
      return Lease(shared_from_this(), raw);
    }
    cv_.wait(lk);
  }
}

void DB::Put(Conn* c) {
  std::lock_guard lk(mu_);
  // Beyond a lowered limit a connection stays open but idle; the pool never closes one a
  // statement may still have prepared on.
  idle_.push_back(c);
  // A caller waiting for this very connection gets it first (those callers are few, and each
  // looks again for its own); otherwise one caller waiting for any connection takes it.
  if (std::find(wanted_.begin(), wanted_.end(), c) != wanted_.end()) {
    connCv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

Result<Lease> DB::AcquireConn(Conn* c) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return ErrDBClosed();
    auto it = std::find(idle_.begin(), idle_.end(), c);
    if (it != idle_.end()) {
      idle_.erase(it);
      return Lease(shared_from_this(), c);
    }
    // Being listed here makes Put wake connCv_ when this connection comes back. Several callers
    // may list the same one, so each removes a single entry after waking.
    wanted_.push_back(c);
    connCv_.wait(lk);
    wanted_.erase(std::find(wanted_.begin(), wanted_.end(), c));
  }
}

Result<ExecResult> DB::Exec(std::string_view sql, Args args) {
  auto l = Acquire();
  if (!l) return l.error();
  return ExecOnce(l->get(), sql, args);
}

Result<Rows> DB::Query(std::string_view sql, Args args) {
  auto l = Acquire();
  if (!l) return l.error();
  auto st = PrepareOn(l->get(), sql);
  if (!st) return st.error();
  // The rows are stepped after this call returns, when the caller's texts may be gone, so they are
  // copied.
  if (Err e = Binder::Bind(*st, args, true)) {
    sqlite3_finalize(*st);
    return e;
  }
  Rows r;
  // The lease moves into the rows, which keeps the connection out of the pool until they are
  // closed. No Stmt owns this statement, so the rows finalise it.
  r.lease_ = std::move(*l);
  r.st_ = *st;
  r.finalize_ = true;
  return r;
}

Result<std::shared_ptr<Stmt>> DB::Prepare(std::string sql) {
  auto l = Acquire();
  if (!l) return l.error();
  auto st = PrepareOn(l->get(), sql);
  if (!st) return st.error();
  auto s = std::make_shared<Stmt>(shared_from_this(), std::move(sql));
  // Compiling on one connection reports bad SQL at once; for other connections On compiles the
  // text when it is first needed there.
  s->prepared_.emplace_back(l->get(), *st);
  return s;
}

Result<Tx> DB::Begin(TxMode mode) {
  auto l = Acquire();
  if (!l) return l.error();
  // IMMEDIATE takes the write lock now, waiting up to the busy time-out, while a plain BEGIN takes
  // no lock until its first statement.
  const char* sql = mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN";
  char* msg = nullptr;
  const int rc = sqlite3_exec(l->get()->raw(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Err e = Err::New(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
  }
  Tx tx;
  tx.lease_ = std::move(*l);
  // From here on, destroying the Tx rolls it back. On the failure path above the lease goes back
  // by itself.
  tx.done_ = false;
  return tx;
}

Result<DataState> DB::State() {
  auto l = Acquire();
  if (!l) return l.error();
  return l->get()->State();
}

Err DB::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  connCv_.notify_all();
  // Connections still leased are closed when their DB goes; idle ones close now (a
  // connection with statements left open is closed by SQLite once they are finalised).
  for (Conn* c : idle_) {
    auto it = std::find_if(all_.begin(), all_.end(), [c](const auto& p) { return p.get() == c; });
    if (it != all_.end()) all_.erase(it);
  }
  idle_.clear();
  return {};
}

// ---- Stmt

Stmt::~Stmt() { (void)Close(); }  // a destructor has no one to tell

bool Stmt::Closed() const {
  std::shared_lock lk(use_mu_);
  return closed_;
}

// Waits until each connection the statement was prepared on is free, so a task must not call this
// while holding one of them, through open rows or a transaction.
Err Stmt::Close() {
  std::vector<std::pair<Conn*, sqlite3_stmt*>> list;
  {
    // Exclusive: no run of this statement is in progress, and none starts afterwards.
    std::unique_lock lk(use_mu_);
    if (closed_) return {};
    closed_ = true;
    std::lock_guard mk(map_mu_);
    // The list is taken out so that both locks are free during the waits below. A task holding a
    // connection may need use_mu_ to get on, and waiting for its connection with the lock held
    // would block both.
    list.swap(prepared_);
  }
  // Connections are used by one task at a time (no SQLite mutex), so each statement is
  // finalised while holding its connection.
  for (auto& [c, st] : list) {
    auto lease = db_->AcquireConn(c);
    sqlite3_finalize(st);
  }
  return {};
}

// Called with use_mu_ held shared, so runs on different connections can be here together; map_mu_
// guards the list between them. A compiled statement belongs to one connection, hence one entry
// for each.
Result<sqlite3_stmt*> Stmt::On(Conn* c) {
  std::lock_guard mk(map_mu_);
  for (auto& [pc, st] : prepared_) {
    if (pc == c) return st;
  }
  auto st = PrepareOn(c, sql_);
  if (!st) return st.error();
  prepared_.emplace_back(c, *st);
  return *st;
}

Result<ExecResult> Stmt::Exec(Args args) {
  // An early answer that saves waiting for a connection. ExecOn checks again under its lock, as
  // Close may run in between.
  if (Closed()) return ErrStmtClosed();
  auto l = db_->Acquire();
  if (!l) return l.error();
  return ExecOn(l->get(), args);
}

Result<ExecResult> Stmt::ExecOn(Conn* c, Args args) {
  // Held until the statement has run, so Close cannot finalise it midway.
  std::shared_lock lk(use_mu_);
  if (closed_) return ErrStmtClosed();
  auto st = On(c);
  if (!st) return st.error();
  if (Err e = Binder::Bind(*st, args)) {
    sqlite3_clear_bindings(*st);
    return e;
  }
  return StepExec(*st);
}

Result<Rows> Stmt::Query(Args args) {
  if (Closed()) return ErrStmtClosed();
  auto l = db_->Acquire();
  if (!l) return l.error();
  auto r = QueryOn(l->get(), args);
  // Only successful rows take the lease; after an error it is given back on return.
  if (r) r->lease_ = std::move(*l);
  return r;
}

Result<Rows> Stmt::QueryOn(Conn* c, Args args) {
  std::shared_lock lk(use_mu_);
  if (closed_) return ErrStmtClosed();
  auto st = On(c);
  if (!st) return st.error();
  if (Err e = Binder::Bind(*st, args, true)) {
    sqlite3_clear_bindings(*st);
    return e;
  }
  Rows r;
  // The shared lock moves into the rows, so the statement cannot be finalised while they are being
  // read. No lease is set here: Query adds one, and for a Tx the transaction holds the connection.
  r.use_ = std::move(lk);
  r.st_ = *st;
  return r;
}

// ---- Rows

Rows::Rows(Rows&& o) noexcept { *this = std::move(o); }

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Whatever this object was reading is finished first, or its statement and connection would
    // stay in use. Taking st_ from the source leaves its own Close no statement to touch.
    Close();
    lease_ = std::move(o.lease_);
    use_ = std::move(o.use_);
    st_ = std::exchange(o.st_, nullptr);
    finalize_ = o.finalize_;
    done_ = o.done_;
    err_ = std::move(o.err_);
    decl_ = std::move(o.decl_);
    columns_ = o.columns_;
    keep_ = std::move(o.keep_);
  }
  return *this;
}

// Can be called repeatedly. The statement is dealt with before the lock and the lease are
// released, since afterwards Close or another task may use it or its connection.
void Rows::Close() {
  if (st_) {
    if (finalize_) {
      sqlite3_finalize(st_);
    } else {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    st_ = nullptr;
  }
  if (use_.owns_lock()) use_.unlock();
  use_ = {};
  lease_.Release();
  keep_.reset();
  done_ = true;
}

bool Rows::Next() {
  // Once this has returned false the statement is gone, and Column calls report "no such column".
  if (!st_ || done_) return false;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = SqliteErr(sqlite3_db_handle(st_), rc);
  // Read to the end or failed: give the connection back at once.
  Err keep = err_;
  Close();
  err_ = keep;
  return false;
}

int Rows::ColumnCount() const { return st_ ? sqlite3_column_count(st_) : 0; }

void Rows::ReadDecls() {
  columns_ = sqlite3_column_count(st_);
  decl_.assign(columns_, Decl::kOther);
  for (int k = 0; k < columns_; ++k) {
    // SQLite reports a declared type only for plain table columns; an expression such as MAX(Id)
    // has none and stays kOther.
    const char* d = sqlite3_column_decltype(st_, k);
    if (DeclIs(d, "date") || DeclIs(d, "datetime") || DeclIs(d, "timestamp")) {
      decl_[k] = Decl::kTime;
    } else if (DeclIs(d, "boolean")) {
      decl_[k] = Decl::kBool;
    }
  }
}

sqlite3_value* Rows::Value(int i) {
  if (!st_) return nullptr;
  // The declared types are read once, on the first column access. This also fills decl_, so the
  // readers below call Value before DeclOf.
  if (columns_ < 0) ReadDecls();
  // One call for the column, then plain reads of its value: each sqlite3_column_* call checks
  // the statement and the connection's error state again.
  return i >= 0 && i < columns_ ? sqlite3_column_value(st_, i) : nullptr;
}

Err Rows::ScanErr(int i, const std::string& what) {
  const char* name = st_ ? sqlite3_column_name(st_, i) : nullptr;
  return Errorf("sql: Scan error on column index {}, name \"{}\": {}", i, name ? name : "", what);
}

namespace {
std::string_view TextOf(sqlite3_value* v) {
  // The text is asked for before its length, as that call may convert the value and so change the
  // length. The view points into SQLite's memory and lasts no longer than the current row.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, sqlite3_value_bytes(v)) : std::string_view();
}

template <class I>
void AssignInteger(std::string& out, I v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters.
  char buf[24];
  out.assign(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
}  // namespace

Err Rows::Column(int i, Time& out) {
  sqlite3_value* v = Value(i);
  if (!v) return ScanErr(i, "no such column");
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return ScanErr(i, "converting NULL to time is unsupported");
  if (type == SQLITE_INTEGER) {
    out = clock::FromStoredInteger(sqlite3_value_int64(v));
    return {};
  }
  // Text counts as a time only in a column declared as one. If it cannot be parsed, the result is
  // an empty Time and not an error.
  if (type == SQLITE_TEXT && DeclOf(i) == Decl::kTime) {
    auto t = clock::ParseSQL(TextOf(v));
    out = t ? *t : Time{};
    return {};
  }
  return ScanErr(i, "unsupported Scan, storing a non-time value into a time");
}

Err Rows::Column(int i, std::string& out) {
  sqlite3_value* v = Value(i);
  if (!v) return ScanErr(i, "no such column");
  const int type = sqlite3_value_type(v);
  const Decl decl = DeclOf(i);
  // Into out's own room: a reader that reuses one text per column allocates nothing per row.
  char time[clock::kMaxTimeText];
  // The stored type decides first and the declared type second: the integer 5 reads as a formatted
  // time in a datetime column, as "true" in a boolean one and as "5" elsewhere.
  switch (type) {
    case SQLITE_NULL:
      return ScanErr(i, "converting NULL to string is unsupported");
    case SQLITE_INTEGER:
      if (decl == Decl::kTime) {
        out.assign(time, clock::FormatRFC3339To(clock::FromStoredInteger(sqlite3_value_int64(v)), time));
      } else if (decl == Decl::kBool) {
        out = sqlite3_value_int64(v) > 0 ? "true" : "false";
      } else {
        AssignInteger(out, sqlite3_value_int64(v));
      }
      return {};
    case SQLITE_FLOAT:
      out = FloatText(sqlite3_value_double(v));
      return {};
    case SQLITE_TEXT:
      if (decl == Decl::kTime) {
        out.assign(time, clock::RFC3339FromSQLTo(TextOf(v), time));
      } else {
        out = TextOf(v);
      }
      return {};
    default: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      // An empty blob has a null pointer and length zero, which gives an empty string.
      out.assign(p ? p : "", sqlite3_value_bytes(v));
      return {};
    }
  }
}

// The view points either into SQLite's memory or into `scratch`, so it is good only until the next
// step or the next use of `scratch`. Plain text is not copied; times are formatted into `scratch`,
// and everything else, errors included, goes through Column.
Err Rows::ColumnView(int i, std::string_view& out, std::string& scratch) {
  sqlite3_value* v = Value(i);
  if (v && sqlite3_value_type(v) == SQLITE_TEXT) {
    const Decl decl = DeclOf(i);
    if (decl == Decl::kOther) {
      out = TextOf(v);
      return {};
    }
    if (decl == Decl::kTime) {
      // As Column does it, into scratch's own room: a stored time of a list row.
      scratch.resize(clock::kMaxTimeText);
      const char* end = clock::RFC3339FromSQLTo(TextOf(v), scratch.data());
      out = std::string_view(scratch.data(), static_cast<std::size_t>(end - scratch.data()));
      return {};
    }
  }
  if (Err e = Column(i, scratch)) return e;
  out = scratch;
  return {};
}

template <class I>
Err Rows::IntColumn(int i, I& out, const char* type_name) {
  sqlite3_value* v = Value(i);
  if (!v) return ScanErr(i, "no such column");
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return ScanErr(i, fmt::format("converting NULL to {} is unsupported", type_name));
  // A time column is refused for integers and texts alike, so that a stored time is not taken for
  // a plain number.
  if (DeclOf(i) == Decl::kTime && (type == SQLITE_INTEGER || type == SQLITE_TEXT)) {
    return ScanErr(i, fmt::format("storing a time into {} is unsupported", type_name));
  }
  if (type == SQLITE_INTEGER) {
    const std::int64_t n = sqlite3_value_int64(v);
    // A negative value would wrap to a huge one in an unsigned target, so it is refused.
    if (std::is_unsigned_v<I> && n < 0)
      return ScanErr(i, fmt::format("converting {} to {}: out of range", n, type_name));
    out = static_cast<I>(n);
    return {};
  }
  // Other stored types go through their text form: the text "1700000000" and the real 3.0 both
  // parse, while 2.5 fails on its fraction.
  std::string s;
  if (Err e = Column(i, s)) return e;
  if (!ParseInt(s, out)) return ScanErr(i, fmt::format("converting \"{}\" to {}: invalid syntax", s, type_name));
  return {};
}

Err Rows::Column(int i, std::int64_t& out) { return IntColumn(i, out, "int64"); }
Err Rows::Column(int i, std::uint64_t& out) { return IntColumn(i, out, "uint64"); }

Err Rows::Column(int i, bool& out) {
  sqlite3_value* v = Value(i);
  if (!v) return ScanErr(i, "no such column");
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return ScanErr(i, "converting NULL to bool is unsupported");
  if (type == SQLITE_INTEGER) {
    const std::int64_t n = sqlite3_value_int64(v);
    // In a boolean column any positive integer is true and the rest are false; elsewhere only 0
    // and 1 are accepted, so 2 is an error.
    if (DeclOf(i) == Decl::kBool) {
      out = n > 0;
      return {};
    }
    if (n == 0 || n == 1) {
      out = n == 1;
      return {};
    }
    return ScanErr(i, fmt::format("converting {} to bool is unsupported", n));
  }
  std::string s;
  if (Err e = Column(i, s)) return e;
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return out = true, Err();
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, Err();
  }
  return ScanErr(i, fmt::format("converting \"{}\" to bool: invalid syntax", s));
}

Err Rows::Column(int i, double& out) {
  sqlite3_value* v = Value(i);
  if (!v) return ScanErr(i, "no such column");
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return ScanErr(i, "converting NULL to float64 is unsupported");
  // Integers are converted too, though beyond 2^53 a double cannot hold each one exactly. Text is
  // refused even when it looks like a number.
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    out = sqlite3_value_double(v);
    return {};
  }
  return ScanErr(i, "converting text to float64 is unsupported");
}

// ---- Tx

TxStmt& TxStmt::operator=(TxStmt&& o) noexcept {
  if (this != &o) {
    // Finalises the statement held so far, which would otherwise be lost when st_ is overwritten.
    Close();
    conn_ = o.conn_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

// Takes no lease, so it must run while the transaction still holds the connection, before Commit
// or Rollback.
void TxStmt::Close() {
  if (st_) sqlite3_finalize(st_);
  st_ = nullptr;
}

Result<ExecResult> TxStmt::Exec(Args args) {
  if (!st_) return ErrStmtClosed();
  if (Err e = Binder::Bind(st_, args)) {
    sqlite3_clear_bindings(st_);
    return e;
  }
  return StepExec(st_);
}

Result<Rows> TxStmt::Query(Args args) {
  if (!st_) return ErrStmtClosed();
  // Earlier rows may have been left half read, and SQLite refuses to bind a statement that is
  // still being stepped.
  sqlite3_reset(st_);
  if (Err e = Binder::Bind(st_, args, true)) {
    sqlite3_clear_bindings(st_);
    return e;
  }
  // These rows own neither statement nor connection: the TxStmt keeps the one and the Tx the
  // other, so both must outlast the reading.
  Rows r;
  r.st_ = st_;
  return r;
}

Tx::~Tx() {
  // An abandoned transaction: a failed rollback still hands the connection back.
  if (!done_) (void)Rollback();
}

namespace {
const Err& ErrTxDone() {
  static const Err e = Err::New("sql: transaction has already been committed or rolled back");
  return e;
}
}  // namespace

Result<ExecResult> Tx::Exec(std::string_view sql, Args args) {
  if (done_) return ErrTxDone();
  return ExecOnce(lease_.get(), sql, args);
}

Result<ExecResult> Tx::Exec(Stmt& st, Args args) {
  if (done_) return ErrTxDone();
  // Goes straight to the connection of this transaction. Stmt::Exec would ask the pool for
  // another, working outside the transaction or, with a limit of one, waiting for the connection
  // held here.
  return st.ExecOn(lease_.get(), args);
}

Result<Rows> Tx::Query(Stmt& st, Args args) {
  if (done_) return ErrTxDone();
  return st.QueryOn(lease_.get(), args);
}

Result<DataState> Tx::State() {
  if (done_) return ErrTxDone();
  return lease_.get()->State();
}

Result<Rows> Tx::Query(std::string_view sql, Args args) {
  if (done_) return ErrTxDone();
  auto st = PrepareOn(lease_.get(), sql);
  if (!st) return st.error();
  if (Err e = Binder::Bind(*st, args, true)) {
    sqlite3_finalize(*st);
    return e;
  }
  Rows r;
  r.st_ = *st;
  // The rows finalise the statement but hold no lease, so they should be closed before Commit or
  // Rollback returns the connection.
  r.finalize_ = true;
  return r;
}

Result<TxStmt> Tx::Prepare(std::string_view sql) {
  if (done_) return ErrTxDone();
  auto st = PrepareOn(lease_.get(), sql);
  if (!st) return st.error();
  TxStmt s;
  s.conn_ = lease_.get();
  s.st_ = *st;
  return s;
}

Err Tx::Commit() {
  if (done_) return ErrTxDone();
  Err e = ExecText(lease_.get(), "COMMIT");
  if (e) {
    // A failed COMMIT leaves the transaction open; end it so the connection goes back clean.
    // The COMMIT's error is the one returned, whatever the ROLLBACK gives.
    if (!sqlite3_get_autocommit(lease_.get()->raw())) (void)ExecText(lease_.get(), "ROLLBACK");
  }
  // The transaction is over even when the COMMIT failed: its connection is gone, and a later
  // Rollback gets the "already been committed" error.
  done_ = true;
  lease_.Release();
  return e;
}

Err Tx::Rollback() {
  if (done_) return ErrTxDone();
  Err e;
  // SQLite rolls back by itself after some errors, such as a full disk; a second ROLLBACK would
  // then fail for lack of a transaction.
  if (!sqlite3_get_autocommit(lease_.get()->raw())) e = ExecText(lease_.get(), "ROLLBACK");
  done_ = true;
  lease_.Release();
  return e;
}

// For n = 3 this gives "?, ?, ?", and for 0 an empty text.
std::string Placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

}  // namespace sentrel::sqlx
