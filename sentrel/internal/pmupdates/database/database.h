#pragma once
// The patch-management tables in monitoring.db and the transaction runner over their handle.

#include <functional>
#include <memory>
#include <string>

#include "sentrel/dbrutil/dbrutil.h"

namespace sentrel::pmupdates::database {

inline constexpr const char* kDatabasePath = "./monitoring.db";

struct DB {
  std::shared_ptr<dbrutil::TxRunner> runner;
  std::function<Err()> closer;
};

// Opens the handle (one connection), creates the six tables when missing.
Result<DB> InitDB(const std::string& path = kDatabasePath, sqlx::Options opts = {});

}  // namespace sentrel::pmupdates::database
