#pragma once
// The quarantine store: the tables quarantine, quarantine_items and quarantine_events of
// monitoring.db, which the vulnerability and patch-management modules share through handles
// of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/quarantine/model.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/sqlx/store.h"

namespace sentrel::quarantine {

// The journal keeps the rows whose Id is within this many of the greatest.
inline constexpr std::int64_t kEventsRetention = 10000;

// How long one transaction of a long run may hold the write lock, and how long the file is
// left free after it.
struct Pacing {
  std::chrono::milliseconds hold{200};
  std::chrono::milliseconds gap{110};
};

class DataProvider {
 public:
  static Result<std::shared_ptr<DataProvider>> NewDataProvider(const std::string& path);

  Err AddOrReplaceQuarantineData(std::string_view text);
  // Makes quarantine_items equal to the list, in one transaction.
  Err SyncItemsByEvents(const Items& items);
  Err AddOrReplaceItem(const Item& item);
  // These three run inside tx when one is given (see InBatches), else on their own.
  Err SaveItemEvent(const ItemEvent& e, sqlx::Tx* tx = nullptr);
  Result<Item> GetItem(const std::string& archiveName, sqlx::Tx* tx = nullptr);
  Err DeleteItem(const std::string& archiveName, sqlx::Tx* tx = nullptr);
  // Calls step(tx, i) for i from 0 to n - 1, in order, inside IMMEDIATE transactions that each
  // hold the write lock of the file for at most `hold`, and leaves the file free for `gap`
  // between two of them: the other modules' handles wait for that lock in polls up to 100 ms
  // apart, and each gets its turn well within its busy time-out however long the whole run.
  // settled(from, to, err) follows each transaction with the steps it covered: err empty when
  // they committed, else why they did not (nothing of theirs is kept); after a failure the
  // remaining steps are not run and settled gets them with the same error.
  Err InBatches(std::size_t n, const std::function<void(sqlx::Tx& tx, std::size_t i)>& step,
                const std::function<void(std::size_t from, std::size_t to, const Err& err)>& settled,
                Pacing pacing = {});
  // value empty: no condition; else "Id <op> value", op being the operator word of the id
  // condition (ne, lt, le, ge, gt, anything else meaning equal).
  Result<std::vector<ItemEvent>> GetItemEvents(const std::string& value, std::string_view op, bool desc,
                                               const std::string& limit);
  Err RetainEvents();
  void prepareToClose();

  const std::shared_ptr<sqlx::DB>& Database() const { return database_; }

 private:
  std::vector<sqlx::Statement> statements();
  Err initDB(const std::string& path);
  Err prepareStatements();

  std::shared_ptr<sqlx::DB> database_;
  std::shared_ptr<sqlx::Stmt> addOrReplaceDataStmt_;
  std::shared_ptr<sqlx::Stmt> addOrReplaceItemStmt_;
  std::shared_ptr<sqlx::Stmt> insertEventStmt_;
  std::shared_ptr<sqlx::Stmt> getItemStmt_;
  std::shared_ptr<sqlx::Stmt> removeItemStmt_;
  std::shared_ptr<sqlx::Stmt> retainEventsStmt_;
};

}  // namespace sentrel::quarantine
