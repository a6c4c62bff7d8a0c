#pragma once
// One threat alert and its store: the file monitoring-threats.db with the table threat_items.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/sqlx/store.h"

namespace sentrel::threat {

struct Data {
  std::string AlertID;
  std::string ActivityID;
  std::string ActionTaken;
  std::string FileHashMD5;
  std::string FileHashSHA1;
  std::string FileHashSHA256;
  std::string FileName;
  std::string FilePath;
  std::string PlanID;
  std::string PlanName;
  std::string ResourceID;
  std::string ResourceName;
  std::string ThreatName;
  std::string Created;  // the time the row was last stored; ignored in a push
};

void AppendJSON(std::string& out, const Data& d);
// The list reply: the array, or null when there is no alert.
std::string ListJSON(const std::vector<Data>& items);
// A push body; Created is never taken from it.
Result<Data> DecodeData(std::string_view body);

// The store as the module uses it.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual Err addItem(const Data& d) = 0;
  // Removes the alert and every alert about the same file name and path.
  virtual Err deleteItem(const std::string& alertId) = 0;
  virtual Result<std::vector<Data>> items(std::int64_t limit) = 0;
  virtual Result<std::int64_t> itemsCount() = 0;
  virtual void prepareToClose() = 0;
};

class Store : public DataProvider {
 public:
  static Result<std::shared_ptr<Store>> Open(const std::string& path);
  Err addItem(const Data& d) override;
  Err deleteItem(const std::string& alertId) override;
  Result<std::vector<Data>> items(std::int64_t limit) override;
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

template <>
struct sentrel::jsonx::Fields<sentrel::threat::Data> {
  using D = sentrel::threat::Data;
  static constexpr auto list = std::make_tuple(
      F("alertId", &D::AlertID), F("activityId", &D::ActivityID), F("actionTaken", &D::ActionTaken),
      F("FileHashMD5", &D::FileHashMD5), F("FileHashSHA1", &D::FileHashSHA1), F("FileHashSHA256", &D::FileHashSHA256),
      F("FileName", &D::FileName), F("FilePath", &D::FilePath), F("PlanId", &D::PlanID), F("PlanName", &D::PlanName),
      F("ResourceId", &D::ResourceID), F("ResourceName", &D::ResourceName), F("ThreatName", &D::ThreatName),
      F("Created", &D::Created));
};
