#pragma once
// The patch-management tables in monitoring.db and the transaction runner over their handle.

#include <functional>
#include <memory>
#include <string>

#include "sentrel/dbrutil/dbrutil.h"
#include "sentrel/internal/sqlx/store.h"

namespace sentrel::pmupdates::database {

struct DB {
  std::shared_ptr<dbrutil::TxRunner> runner;
  std::function<Err()> closer;
};

// Opens the handle (one connection), creates the six tables when missing.
Result<DB> InitDB(const std::string& path = sqlx::kSharedDatabasePath, sqlx::Options opts = {});

}  // namespace sentrel::pmupdates::database
