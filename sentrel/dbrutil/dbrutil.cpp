#include "sentrel/dbrutil/dbrutil.h"

namespace sentrel::dbrutil {

const std::map<std::string, IsolationLevel>& IsolationLevels() {
  static const std::map<std::string, IsolationLevel> m = {{"Read Uncommitted", IsolationLevel::ReadUncommitted},
                                                          {"Read Committed", IsolationLevel::ReadCommitted},
                                                          {"Repeatable Read", IsolationLevel::RepeatableRead},
                                                          {"Serializable", IsolationLevel::Serializable}};
  return m;
}

Err TxBeginError(const Err& inner) { return Err::Wrap("error while begging transaction", inner); }
Err TxCommitError(const Err& inner) { return Err::Wrap("error while committing transaction", inner); }

Result<sqlx::Tx> TxSession::BeginTx() { return db_->Begin(opts_.mode); }

Err TxSession::DoInTx(const Work& work) {
  // SQLite statements are not cancelled from outside, so the begin never waits on a caller's
  // deadline; the Tx rolls back when it goes out of scope uncommitted, also when work throws.
  auto tx = db_->Begin(opts_.mode);
  if (!tx) return TxBeginError(tx.error());
  if (Err e = work(*tx)) {
    (void)tx->Rollback();
    return e;
  }
  if (Err e = tx->Commit()) return TxCommitError(e);
  return {};
}

}  // namespace sentrel::dbrutil
