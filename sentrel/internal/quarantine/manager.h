/*
 * Connects the quarantine HTTP routes with their store and with the queue that reports added
 * files. Managers come from NewManager, which opens the store and registers the handlers; Loop
 * then waits for the exit latch and shuts the store down.
 */
#pragma once
// The quarantine module: sync, added and action-respond pushes, and the journal list.

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/quarantine/store.h"
#include "sentrel/internal/sync/channel.h"
#include "sentrel/internal/sync/latch.h"

namespace sentrel::quarantine {

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> NewManager(http::Router& router,
                                                     const std::string& dbPath = sqlx::kSharedDatabasePath);

  // The queue of added files (every value is 1), drained by the counters loop.
  const std::shared_ptr<sync::Channel<std::uint64_t>>& GetAddedToQuarantineSignal() const { return addedToQuarantine_; }
  void Loop(sync::Latch& exit);

  // Reads the id query value with the pattern compiled once per manager.
  IdCondition ParseIdCondition(std::string_view id) const {
    return quarantine::ParseIdCondition(regexepEventList_, id);
  }

  void postQuarantineDoSync(http::ResponseWriter& w, http::Request& r);
  void postEventQuarantineInfo(http::ResponseWriter& w, http::Request& r);
  void postEventQuarantineActionRespond(http::ResponseWriter& w, http::Request& r);
  void getEventList(http::ResponseWriter& w, http::Request& r);

  // Public because std::make_shared has to call it. On its own it leaves the provider and the
  // queue null; NewManager fills them.
  Manager();

 private:
  // Not owned.
  http::Router* router_ = nullptr;
  std::shared_ptr<DataProvider> dataProvider_;
  std::shared_ptr<sync::Channel<std::uint64_t>> addedToQuarantine_;
  RE2 regexepEventList_;
};

}  // namespace sentrel::quarantine
