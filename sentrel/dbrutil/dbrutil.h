#pragma once
// The transaction runner of the patch-management database: begin, run the work, commit, and
// roll back on every other way out (an error, a failed commit, an exception unwinding).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/sqlx/sqlx.h"

namespace sentrel::dbrutil {

// A transaction isolation level. SQLite has one; the table names the levels of the toolkit.
enum class IsolationLevel { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
const std::map<std::string, IsolationLevel>& IsolationLevels();

// Work inside a transaction; an error rolls it back.
using Work = std::function<Err(sqlx::Tx&)>;

// "error while begging transaction: <inner>" (the wording is what callers match on).
Err TxBeginError(const Err& inner);
// "error while committing transaction: <inner>"
Err TxCommitError(const Err& inner);

struct TxOpts {
  sqlx::TxMode mode = sqlx::TxMode::kDeferred;
};

class TxRunner {
 public:
  virtual ~TxRunner() = default;
  virtual Result<sqlx::Tx> BeginTx() = 0;
  // Work's own error unchanged, a begin or commit error, or none.
  virtual Err DoInTx(const Work& work) = 0;
};

class TxSession : public TxRunner {
 public:
  TxSession(std::shared_ptr<sqlx::DB> db, TxOpts opts = {}) : db_(std::move(db)), opts_(opts) {}
  Result<sqlx::Tx> BeginTx() override;
  Err DoInTx(const Work& work) override;

 private:
  std::shared_ptr<sqlx::DB> db_;
  TxOpts opts_;
};

}  // namespace sentrel::dbrutil
