#pragma once
// The scan module: the push and list routes of on-demand scan reports, and the queue on which
// every stored report goes to the counters.

#include <cstdint>
#include <memory>
#include <string>

#include "sentrel/internal/av/scan/report.h"
#include "sentrel/internal/av/scan/store.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/sync/channel.h"
#include "sentrel/internal/sync/latch.h"

namespace sentrel::scan {

inline constexpr const char* kDatabasePath = "./monitoring-av.db";
inline constexpr const char* kReportPath = "/api/monitoring/v1/playbook/call/event_ods_report";

class Manager {
 public:
  // Opens the store at dbPath and registers the routes on router.
  static Result<std::shared_ptr<Manager>> NewManager(http::Router& router, std::int64_t scanRetention,
                                                     const std::string& dbPath = kDatabasePath);

  // The queue of stored reports, drained by the counters loop.
  const std::shared_ptr<sync::Channel<ReportData>>& ScanCompleted() const { return scanCompleted_; }
  // The store as the counters read it.
  std::shared_ptr<InfoProvider> Store() const { return data_; }

  // The module task: waits for exit, then closes the statements.
  void Loop(sync::Latch& exit);

  void handlePutReport(http::ResponseWriter& w, http::Request& r);
  void handleGetReports(http::ResponseWriter& w, http::Request& r);

 private:
  http::Router* router_ = nullptr;
  std::shared_ptr<scan::Store> data_;
  // Never full: a push hands its report over without waiting for the counters, and reports
  // that arrive after the counters loop ended stay here until the process exits.
  std::shared_ptr<sync::Channel<ReportData>> scanCompleted_;
};

}  // namespace sentrel::scan
