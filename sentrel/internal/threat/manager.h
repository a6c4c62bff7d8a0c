/*
 * Ties the HTTP routes to a DataProvider; Loop blocks until its latch closes, so it needs a thread
 * of its own beside the one serving requests.
 */
#pragma once
// The threat module: push, delete, list and count routes of threat alerts.

#include <memory>
#include <string>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/sync/latch.h"
#include "sentrel/internal/threat/store.h"

namespace sentrel::threat {

// Relative, so it is resolved against the working directory of the process.
inline constexpr const char* kDatabasePath = "./monitoring-threats.db";

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> NewManager(http::Router& router, const std::string& dbPath = kDatabasePath);
  void Loop(sync::Latch& exit);

  void handlePut(http::ResponseWriter& w, http::Request& r);
  void handleDelete(http::ResponseWriter& w, http::Request& r);
  void handleList(http::ResponseWriter& w, http::Request& r);
  void handleCount(http::ResponseWriter& w, http::Request& r);

 private:
  http::Router* router_ = nullptr;
  // Set by NewManager before the routes are bound; the handlers use it without a null check.
  std::shared_ptr<DataProvider> data_;
};

}  // namespace sentrel::threat
