#pragma once
// The quarantine store: the tables quarantine, quarantine_items and quarantine_events of
// monitoring.db, which the vulnerability and patch-management modules share through handles
// of their own.

#include <cstdint>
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

class DataProvider {
 public:
  static Result<std::shared_ptr<DataProvider>> NewDataProvider(const std::string& path);

  Err AddOrReplaceQuarantineData(std::string_view text);
  // Makes quarantine_items equal to the list, in one transaction.
  Err SyncItemsByEvents(const Items& items);
  Err AddOrReplaceItem(const Item& item);
  Err SaveItemEvent(const ItemEvent& e);
  Result<Item> GetItem(const std::string& archiveName);
  Err DeleteItem(const std::string& archiveName);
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
