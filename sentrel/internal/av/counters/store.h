#pragma once
// The counters store: monitoring-av-counters.db with the daily on-access rows
// (protection_counters) and the named counters that never reset (permanent_counters).

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/sqlx/store.h"

namespace sentrel::counters {

// The protection service's on-access state, as GET /api/qrx/v1/state answers it.
struct OasState {
  std::string OASStatus;
  std::uint64_t StartTime = 0;
  std::uint64_t ScannedOASFiles = 0;
  std::uint64_t ScannedUrls = 0;
};

// One row of protection_counters: what a run scanned on one local day.
struct Record {
  std::int64_t ID = 0;
  clock::Time Date;  // local midnight of the row's day
  std::uint64_t StartTime = 0;
  std::uint64_t ScannedOASFiles = 0;
  std::uint64_t ScannedUrls = 0;
};

class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual Result<std::int64_t> InsertItem(const Record& r) = 0;
  virtual Err UpdateItem(const Record& r) = 0;
  // The run's rows, newest Date first.
  virtual Result<std::vector<Record>> GetItems(std::uint64_t startTime) = 0;
  // The sum of ScannedFiles over the rows dated not before `from`.
  virtual Result<std::uint64_t> GetTotalScannedWithStartDate(const clock::Time& from) = 0;
};

class PermanentDataProvider {
 public:
  virtual ~PermanentDataProvider() = default;
  virtual Err InitPermanentCounter(const std::string& name, std::uint64_t value) = 0;
  virtual Result<std::uint64_t> GetPermanentCounter(const std::string& name) = 0;
  virtual Err UpdatePermanentCounter(const std::string& name, std::uint64_t added) = 0;
};

class Store : public DataProvider, public PermanentDataProvider {
 public:
  static Result<std::shared_ptr<Store>> Open(const std::string& path);

  Result<std::int64_t> InsertItem(const Record& r) override;
  Err UpdateItem(const Record& r) override;
  Result<std::vector<Record>> GetItems(std::uint64_t startTime) override;
  Result<std::uint64_t> GetTotalScannedWithStartDate(const clock::Time& from) override;
  Err InitPermanentCounter(const std::string& name, std::uint64_t value) override;
  Result<std::uint64_t> GetPermanentCounter(const std::string& name) override;
  Err UpdatePermanentCounter(const std::string& name, std::uint64_t added) override;
  void prepareToClose();

  const std::shared_ptr<sqlx::DB>& Database() const { return database_; }

 private:
  std::vector<sqlx::Statement> statements();

  std::shared_ptr<sqlx::DB> database_;
  std::shared_ptr<sqlx::Stmt> statementInsertItem_;
  std::shared_ptr<sqlx::Stmt> statementUpdateItem_;
  std::shared_ptr<sqlx::Stmt> statementGetItems_;
  std::shared_ptr<sqlx::Stmt> statementGetTotalScannedWithBeginDate_;
  std::shared_ptr<sqlx::Stmt> statementUpdatePermCounter_;
  std::shared_ptr<sqlx::Stmt> statementGetPermCounter_;
  std::shared_ptr<sqlx::Stmt> statementInitPermCounter_;
};

}  // namespace sentrel::counters

template <>
struct sentrel::jsonx::Fields<sentrel::counters::OasState> {
  using S = sentrel::counters::OasState;
  static constexpr auto list =
      std::make_tuple(F("OASStatus", &S::OASStatus), F("startTime", &S::StartTime),
                      F("scannedOASFiles", &S::ScannedOASFiles), F("scannedUrls", &S::ScannedUrls));
};
