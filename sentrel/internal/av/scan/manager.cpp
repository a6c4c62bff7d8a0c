/*
 * Takes scan reports over HTTP, keeps them in a store and lists them as JSON. A push is decoded,
 * validated, overlaid with the values of its inner record, stored and then queued, in that order;
 * a failure to decode, validate or store answers at once, so nothing is queued. The list handler
 * shares the store with the push handler and returns text the store has already built. Once the
 * loop has seen its exit latch, the store is readied for closing and both routes answer 500.
 */
#include "sentrel/internal/av/scan/manager.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/limit/limit.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/module/loop.h"

namespace sentrel::scan {

Result<std::shared_ptr<Manager>> Manager::NewManager(http::Router& router, std::int64_t scanRetention,
                                                     const std::string& dbPath) {
  auto data = Store::Open(dbPath, scanRetention);
  // A failed open returns before a route is registered, so the router never points at a half-built
  // Manager.
  if (!data) return data.error();
  auto m = std::make_shared<Manager>();
  m->router_ = &router;
  m->data_ = *data;
  m->scanCompleted_ = std::make_shared<sync::Channel<ReportData>>(std::numeric_limits<std::size_t>::max());
  // The routes hold a plain pointer and don't keep the Manager alive: the caller must hold the
  // returned pointer for as long as the router may dispatch requests.
  Manager* self = m.get();
  router.Handle(kReportPath, [self](http::ResponseWriter& w, http::Request& r) { self->handlePutReport(w, r); })
      .Methods({"PUT"});
  // The key alone decides the match: "?limit=" with an empty value still arrives here.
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
    return reply::Fail(w, lg, "PUT scan report: parsing failed", {{"url", r.Target()}, {"error", decoded.error()}}, 400,
                       "ParsingFailed", "Add scan report parsing failed", decoded.error());
  }
  ReportData report = std::move(*decoded);
  if (Err e = Validate(report)) {
    return reply::Fail(w, lg, "Fail to validate report", {{"url", r.Target()}, {"error", e}, {"report", r.Body()}}, 400,
                       "ValidatingFailed", "Add scan report validation failed", e);
  }
  // The inner record, when it reads, wins over the outer values, also where it is empty.
  if (auto inner = DecodeScanData(report.ScanResult)) {
    // With outer infected 9 and inner Infected 2, the stored count is 2; an inner "{}" stores 0
    // and an empty type. ScanResult itself keeps its original text.
    report.ActionOnDetection = inner->ActionOnDetection;
    report.Infected = inner->Infected;
    report.Scanned = inner->Scanned;
    report.Type = inner->ScanType;
  } else {
    // A push without scanResult also ends here, since empty text does not decode. It goes on with
    // its outer values.
    lg.Warn("PUT scan report: couldnt parse scan result",
            {{"url", r.Target()}, {"result", report.ScanResult}, {"error", inner.error()}});
  }
  if (Err e = data_->AddReport(report)) {
    return reply::Fail(w, lg, "PUT scan report: add report failed", {{"url", r.Target()}, {"error", e}}, 500,
                       "AddScanReportFailed", "Add report failed", e);
  }
  lg.Info("New scan report received: sending scanCompleted signal...");
  // Sent after the store has accepted the report, so the counters never receive one whose push was
  // answered with 500.
  scanCompleted_->Send(report);
  w.WriteHeader(200);
}

void Manager::handleGetReports(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  // An empty value gives the default of 100, -1 lifts the limit, and text such as "x" is refused
  // with 400.
  auto limit = limit::Parse(r.QueryValue("limit"), 100);
  if (!limit) {
    return reply::Fail(w, lg, "GET reports: failed to get limit", {{"url", r.Target()}, {"error", limit.error()}}, 400,
                       "ParsingFailed", "Failed to get limit", limit.error());
  }
  // Each value goes from its column straight into the reply's text; the list is answered once
  // the last row has been read, as a row that cannot be read fails the whole list.
  auto reports = data_->ListJSON(*limit);
  if (!reports) {
    return reply::Fail(w, lg, "GET scan reports: Failed to get av scan reports", {{"error", reports.error()}}, 500,
                       "GetScanReportFailed", "Failed to get av scan reports", reports.error());
  }
  // No rows is a 404, not an empty array; a limit of 0 ends here too, even when reports are
  // stored.
  if (reports->items == 0) {
    lg.Debug("GET scan reports: No scan reports found", {{"resultCode", ""}});
    reply::Error(w, errors::MakeError("NoScanReports", "No scan report found"), 404);
    return;
  }
  reply::SendList(w, std::move(*reports));
}

void Manager::Loop(sync::Latch& exit) {
  module::WaitThenClose(exit,
                        {"Panic on av scan loop", "AV scan loop: break signal received", "AV scan loop: finished loop"},
                        [this] { data_->prepareToClose(); });
}

}  // namespace sentrel::scan
