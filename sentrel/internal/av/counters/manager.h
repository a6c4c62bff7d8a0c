#pragma once
// The protection counters module: polls the protection service's on-access state every 10 s,
// keeps the daily rows, sums the on-demand scan reports of today and the last days, counts
// files added to quarantine, and answers GET /api/monitoring/v1/av_counters.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sentrel/internal/av/counters/collector.h"
#include "sentrel/internal/av/counters/store.h"
#include "sentrel/internal/av/scan/report.h"
#include "sentrel/internal/av/scan/store.h"
#include "sentrel/internal/clock/clock.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/sync/channel.h"
#include "sentrel/internal/sync/latch.h"

namespace sentrel::counters {

inline constexpr const char* kDatabasePath = "./monitoring-av-counters.db";
inline constexpr const char* kStatePath = "/api/qrx/v1/state";

// A 2xx reply of the agent, read whole.
struct Response {
  int status = 0;
  std::string body;
};

// The agent request sender as the counters use it: only 2xx replies come back as responses;
// any other status, and a lost connection, is an error.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result<Response> Send(const std::string& method, const std::string& path, const std::string& body) = 0;
};

struct ScanCounters {
  std::uint64_t infected = 0;
  std::uint64_t scanned = 0;
};

// The on-demand scan sums of today and of the last days, rebuilt from the stored reports at
// the first whole hour of each day and raised by every new report in between.
class ScanCountersCollector {
 public:
  ScanCountersCollector(std::shared_ptr<scan::InfoProvider> p, std::shared_ptr<clock::Clock> c)
      : scanProvider_(std::move(p)), clock_(std::move(c)) {}
  Err refreshCounters();
  void updateCountersByReport(const scan::ReportData& r);
  ScanCounters getCountersDay();
  ScanCounters getCountersWeek();
  clock::Time getCountersRefreshed();

 private:
  Result<ScanCounters> countersByReports(const clock::Time& from);
  std::mutex countersMutex_;
  ScanCounters day_, week_;
  clock::Time refreshedAt_;
  std::shared_ptr<scan::InfoProvider> scanProvider_;
  std::shared_ptr<clock::Clock> clock_;
};

// The counter "quarantine" of permanent_counters.
class QuarantineCountersCollector {
 public:
  static Result<std::shared_ptr<QuarantineCountersCollector>> New(std::shared_ptr<PermanentDataProvider> data);
  Err IncreaseCounter(std::uint64_t v);
  std::uint64_t GetCurrentValue();

 private:
  Err setCurrentValueFromData();
  std::mutex countersMutex_;
  std::uint64_t currentValue_ = 0;
  std::shared_ptr<PermanentDataProvider> data_;
};

struct Options {
  std::string dbPath = kDatabasePath;
  std::shared_ptr<clock::Clock> clock;  // the system clock when null
};

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> NewManager(bool dev, http::Router& router, std::shared_ptr<Sender> sender,
                                                     std::shared_ptr<scan::InfoProvider> scanProvider,
                                                     std::shared_ptr<sync::Channel<scan::ReportData>> newScanReport,
                                                     std::shared_ptr<sync::Channel<std::uint64_t>> quarantineAdded,
                                                     Options opts = {});
  ~Manager();

  // The module task: takes quarantine additions, scan reports, poll ticks and the hourly
  // refresh, one at a time, until exit closes.
  void Loop(sync::Latch& exit);

  // One poll of the protection service's state (the loop runs it on every tick).
  void poll();
  Result<OasState> getOasState();
  // The hourly timer's work: rebuilds the scan sums on the first firing of a new day.
  void onUpdateTimer();
  void handleGetCounters(http::ResponseWriter& w, http::Request& r);

  const std::shared_ptr<Store>& data() const { return data_; }
  Collector& countersCollector() { return *countersCollector_; }
  ScanCountersCollector& scanCollector() { return *scanCollector_; }
  QuarantineCountersCollector& quarantineCollector() { return *quarantineCollector_; }

 private:
  void pollLoop(sync::Latch& exit);
  void logPollErrorIfChanged(const Err& next);

  http::Router* router_ = nullptr;
  std::shared_ptr<Store> data_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<clock::Clock> clock_;
  std::unique_ptr<clock::Ticker> ticker_;
  std::unique_ptr<clock::Timer> updateTimer_;
  Err lastPollError_;  // the outcome of the latest poll (empty: none or a success)
  std::unique_ptr<Collector> countersCollector_;
  std::unique_ptr<ScanCountersCollector> scanCollector_;
  std::shared_ptr<sync::Channel<scan::ReportData>> newScanReport_;
  std::shared_ptr<QuarantineCountersCollector> quarantineCollector_;
  std::shared_ptr<sync::Channel<std::uint64_t>> quarantineAdded_;
  bool dev_ = false;
};

}  // namespace sentrel::counters
