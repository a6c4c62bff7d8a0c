#include "sentrel/internal/av/scan/manager.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include "sentrel/internal/errors/error.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/limit/limit.h"
#include "sentrel/internal/log/log.h"

namespace sentrel::scan {

Result<std::shared_ptr<Manager>> Manager::NewManager(http::Router& router, std::int64_t scanRetention,
                                                     const std::string& dbPath) {
  auto data = DataAccessor::Open(dbPath, scanRetention);
  if (!data) return data.error();
  auto m = std::make_shared<Manager>();
  m->router_ = &router;
  m->data_ = *data;
  m->scanCompleted_ = std::make_shared<sync::Channel<ReportData>>(std::numeric_limits<std::size_t>::max());
  Manager* self = m.get();
  router.Handle(kReportPath, [self](http::ResponseWriter& w, http::Request& r) { self->handlePutReport(w, r); })
      .Methods({"PUT"});
  router.Handle(kReportPath, [self](http::ResponseWriter& w, http::Request& r) { self->handleGetReports(w, r); })
      .Methods({"GET"})
      .Queries({"limit"});
  // Without the limit key the list is not there: the router's own 404, not the 405 that the
  // PUT route of the same path would give.
  router.Handle(kReportPath, http::NotFound).Methods({"GET"});
  return m;
}

void Manager::handlePutReport(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  lg.Info("REST processing...", {{"method", r.Method()}, {"url", r.Target()}});
  auto decoded = DecodeReport(r.Body());
  if (!decoded) {
    lg.Error("PUT scan report: parsing failed", {{"url", r.Target()}, {"error", decoded.error()}});
    reply::Error(w, errors::MakeError("ParsingFailed", "Add scan report parsing failed", decoded.error()), 400);
    return;
  }
  ReportData report = std::move(*decoded);
  if (Err e = Validate(report)) {
    lg.Error("Fail to validate report", {{"url", r.Target()}, {"error", e}, {"report", r.Body()}});
    reply::Error(w, errors::MakeError("ValidatingFailed", "Add scan report validation failed", e), 400);
    return;
  }
  // The inner record, when it reads, wins over the outer values, also where it is empty.
  if (auto inner = DecodeScanData(report.ScanResult)) {
    report.ActionOnDetection = inner->ActionOnDetection;
    report.Infected = inner->Infected;
    report.Scanned = inner->Scanned;
    report.Type = inner->ScanType;
  } else {
    lg.Warn("PUT scan report: couldnt parse scan result",
            {{"url", r.Target()}, {"result", report.ScanResult}, {"error", inner.error()}});
  }
  if (Err e = data_->AddReport(report)) {
    lg.Error("PUT scan report: add report failed", {{"url", r.Target()}, {"error", e}});
    reply::Error(w, errors::MakeError("AddScanReportFailed", "Add report failed", e), 500);
    return;
  }
  lg.Info("New scan report received: sending scanCompleted signal...");
  scanCompleted_->Send(report);
  w.WriteHeader(200);
}

void Manager::handleGetReports(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  auto limit = limit::Parse(r.QueryValue("limit"), 100);
  if (!limit) {
    lg.Error("GET reports: failed to get limit", {{"url", r.Target()}, {"error", limit.error()}});
    reply::Error(w, errors::MakeError("ParsingFailed", "Failed to get limit", limit.error()), 400);
    return;
  }
  auto reports = data_->ReportsAll(*limit);
  if (!reports) {
    lg.Error("GET scan reports: Failed to get av scan reports", {{"error", reports.error()}});
    reply::Error(w, errors::MakeError("GetScanReportFailed", "Failed to get av scan reports", reports.error()), 500);
    return;
  }
  if (reports->empty()) {
    lg.Debug("GET scan reports: No scan reports found", {{"resultCode", ""}});
    reply::Error(w, errors::MakeError("NoScanReports", "No scan report found"), 404);
    return;
  }
  reply::Data(w, 200, ListJSON(*reports));
}

void Manager::Loop(sync::Latch& exit) {
  try {
    exit.Wait();
    log::Root().Info("AV scan loop: break signal received");
    data_->PrepareToClose();
    log::Root().Info("AV scan loop: finished loop");
  } catch (const std::exception& e) {
    log::Root().Crit("Panic on av scan loop", {{"info", e.what()}});
    std::_Exit(127);
  } catch (...) {
    log::Root().Crit("Panic on av scan loop", {{"info", "unknown"}});
    std::_Exit(127);
  }
}

}  // namespace sentrel::scan
