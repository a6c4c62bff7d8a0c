#pragma once
// The threat store: the file monitoring-threats.db with the table threat_items.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/sqlx/store.h"
#include "sentrel/internal/threat/record.h"

namespace sentrel::threat {

// The store as the module uses it.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual Err addItem(const Data& d) = 0;
  // Removes the alert and every alert about the same file name and path.
  virtual Err deleteItem(const std::string& alertId) = 0;
  virtual Result<std::vector<Data>> items(std::int64_t limit) = 0;
  // The same items as the JSON text of the list ('[' items joined by ',' ']', "null" when
  // there are none). This default renders what items gives.
  virtual Result<std::string> itemsJSON(std::int64_t limit);
  virtual Result<std::int64_t> itemsCount() = 0;
  virtual void prepareToClose() = 0;
};

class Store : public DataProvider {
 public:
  static Result<std::shared_ptr<Store>> Open(const std::string& path);
  Err addItem(const Data& d) override;
  Err deleteItem(const std::string& alertId) override;
  Result<std::vector<Data>> items(std::int64_t limit) override;
  // Written row by row from the cursor: a long list is held as its text only.
  Result<std::string> itemsJSON(std::int64_t limit) override;
  Result<std::int64_t> itemsCount() override;
  void prepareToClose() override;

 private:
  std::vector<sqlx::Statement> statements();

  std::shared_ptr<sqlx::DB> database_;
  std::shared_ptr<sqlx::Stmt> statementReplaceItem_;
  std::shared_ptr<sqlx::Stmt> statementDeleteItem_;
  std::shared_ptr<sqlx::Stmt> statementGetItems_;
  std::shared_ptr<sqlx::Stmt> statementCountItems_;
};

}  // namespace sentrel::threat
