#pragma once
// The long-poll route GET /api/monitoring/v1/wsc_events: answers at once when the caller's
// events timestamp is older than the service's (or the time-out is under 1 s), else holds the
// request until its time-out, a user action or the service's stop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/sync/latch.h"

namespace sentrel::wsc {

struct EventsInfo {
  std::map<std::string, int64_t> LastEvents;
  int64_t Timestamp = 0;
};

class Manager {
 public:
  // The longest hold a caller may ask for; longer time-outs are cut to it so that no request
  // outlives a shutdown by minutes.
  static constexpr std::chrono::minutes kMaxTimeout{5};
  static constexpr std::chrono::seconds kDefaultTimeout{60};

  // Registers the route on the (authenticated) router. Never fails.
  static Result<std::shared_ptr<Manager>> NewManager(http::Router& router);

  // Returns once exit is closed, after waking every held request.
  void Loop(sync::Latch& exit);

  // Requests held right now.
  std::size_t Held() const;
  EventsInfo GetEventsInfo() const;

  void HandleGetWSCEvent(http::ResponseWriter& w, http::Request& r);

 private:
  struct Hold;
  Manager();
  void Stop();

  mutable std::mutex mu_;
  EventsInfo info_;
  bool stopped_ = false;
  std::unordered_set<std::shared_ptr<Hold>> held_;
};

}  // namespace sentrel::wsc
