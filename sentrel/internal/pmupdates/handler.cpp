/*
 * Serves the patch-management HTTP routes: it checks query parameters and bodies, calls the
 * controller and turns the outcome into a status and JSON. NewManager binds each path and method
 * to a Handler method, and the routes share one Handler and, through it, one controller. Input
 * errors are answered with 400 before the controller is called, and controller errors become 500
 * with a code specific to the operation. Successful writes answer 200 with an empty body, reads
 * answer 200 with JSON.
 */
#include "sentrel/internal/pmupdates/handler.h"

#include <charconv>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/http/requestlog/request_log.h"

namespace sentrel::pmupdates {
namespace {

using jsonx::Json;

// Accepts plain decimal digits and nothing else. "12" gives 12; for "1,2" parsing stops at the
// comma, so p is not at the end and the text is refused as invalid syntax, as are "", "-1" and
// "+5". 18446744073709551616, one above the 64-bit maximum, is reported as out of range.
Result<std::uint64_t> ParseUint(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Errorf("strconv.ParseUint: parsing \"{}\": {}", s,
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return v;
}

void WriteJSON(http::ResponseWriter& w, const Json& j) { reply::Data(w, 200, Dump(j)); }

// An empty list has two forms. With emptyAsArray it is written as [], otherwise it is left to
// ListJSON, which gives null. The reboot query uses the first form and the general query the
// second, so a change here is visible to clients.
Json ApprovedJSON(const std::vector<ApprovedUpdate>& list, bool emptyAsArray) {
  Json o = Json::object();
  o["Updates"] = (list.empty() && emptyAsArray) ? Json::array() : ListJSON(list);
  return o;
}

}  // namespace

// Builds the handler and registers the routes on the given router. The router is kept as a plain
// pointer that owns nothing, so it stays the caller's to keep alive.
Result<std::shared_ptr<Manager>> Manager::NewManager(http::Router& router, std::shared_ptr<Controller> controller) {
  auto m = std::make_shared<Manager>();
  m->router_ = &router;
  // Has to come before the next line, which moves controller away; in the other order this field
  // would be null.
  m->updatesController_ = controller;
  m->handler_ = std::make_shared<Handler>(std::move(controller));
  auto h = m->handler_;
  using Fn = void (Handler::*)(http::ResponseWriter&, http::Request&);
  // Holds pointers to member functions, so a new route is one more row and needs no change to the
  // loop below.
  struct {
    const char* method;
    const char* path;
    Fn fn;
  } const routes[] = {
      {"POST", "/api/monitoring/v1/playbook/call/event_pm_availableupdates", &Handler::PostAvailablePatches},
      {"GET", "/api/monitoring/v1/playbook/call/event_pm_approvedupdatesrequest", &Handler::GetApprovedUpdates},
      {"POST", "/api/monitoring/v1/playbook/call/event_pm_updatesinstallreport", &Handler::PostUpdatesInstallReport},
      {"PATCH", "/api/monitoring/v1/pm_updates/user_approval_status", &Handler::PatchUserApprovalStatus},
      {"GET", "/api/monitoring/v1/pm_updates/update_install_report", &Handler::GetUpdateInstallReports},
      {"GET", "/api/monitoring/v1/pm_updates/updates", &Handler::GetUpdates},
  };
  for (const auto& rt : routes) {
    // The route owns a shared pointer to the handler, which keeps it alive even if the Manager is
    // released. fn is copied because rt refers to a local table that is gone by the time a request
    // arrives.
    router.Handle(rt.path, [h, fn = rt.fn](http::ResponseWriter& w, http::Request& r) { ((*h).*fn)(w, r); })
        .Methods({rt.method});
  }
  return m;
}

// The type comes from the query, not from the items, and is compared exactly, so "microsoft" is
// refused while "Microsoft" passes. A missing type gives ValidatingFailed; an unknown type or an
// unreadable body gives ParsingFailed.
void Handler::PostAvailablePatches(http::ResponseWriter& w, http::Request& r) {
  const log::Logger lg = log::GetFromContext(r);
  lg.Info("[PMUpdates] Post available patches");
  const std::string type = r.QueryValue("type");
  if (type.empty()) {
    return reply::Fail(w, lg, "[PMUpdates] Empty update type in post available patches request", {}, 400,
                       "ValidatingFailed", "empty update type");
  }
  if (!IsUpdateType(type)) {
    return reply::Fail(w, lg, "[PMUpdates] Invalid update type in post available patches request", {}, 400,
                       "ParsingFailed", "invalid update type");
  }
  auto req = DecodeAvailablePatches(r.Body());
  if (!req) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to parse post available patches request",
                       {{"error", req.error().Text()}}, 400, "ParsingFailed", "unable to parse request body",
                       req.error());
  }
  // The count and the log text are taken first, because the list is moved into SetLastScanUpdates
  // below and its content cannot be relied on afterwards.
  const std::size_t count = req->Updates.size();
  lg.Info("[PMUpdates] Received available updates", {{"updates", Dump(ListJSON(req->Updates))}});
  if (Err e = updatesController_->SetLastScanUpdates(lg, type, std::move(req->Updates))) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to save updates", {{"error", e.Text()}}, 500,
                       "ErrorPostAvailableUpdates", "unable to save updates", e);
  }
  lg.Info("[PMUpdates] Successfully saved available updates", {{"count", count}});
  w.WriteHeader(200);
}

void Handler::GetApprovedUpdates(http::ResponseWriter& w, http::Request& r) {
  const log::Logger lg = log::GetFromContext(r);
  lg.Info("[PMUpdates] Get approved updates");
  // installation_status takes precedence: once it is present, type and status are not looked at. A
  // request with installation_status=reboot_required&type=bad therefore succeeds.
  const std::string installation = r.QueryValue("installation_status");
  if (!installation.empty()) {
    lg.Info("[PMUpdates] Request for approved updates with installation status");
    // Any other value is answered with 501 and no body, unlike the JSON errors used elsewhere in
    // this method.
    if (installation != "reboot_required") {
      lg.Warn("[PMUpdates] Supported installation status is only 'reboot_required'");
      w.WriteHeader(501);
      return;
    }
    auto list = updatesController_->GetRebootRequiredApprovedUpdates(lg);
    if (!list) {
      return reply::Fail(w, lg, "[PMUpdates] Fail to get reboot required approved updates",
                         {{"error", list.error().Text()}}, 500, "ErrorGetApprovedUpdates",
                         "unable to get reboot required approved updates", list.error());
    }
    return WriteJSON(w, ApprovedJSON(*list, true));
  }
  const std::string type = r.QueryValue("type");
  if (!type.empty() && !IsUpdateType(type)) {
    return reply::Fail(w, lg, "[PMUpdates] Invalid update type in get approved updates request", {}, 400,
                       "ParsingFailed", "invalid update type");
  }
  std::string status = r.QueryValue("status");
  // A missing or unknown status is not an error but widens the query to kStatusAll. The comparison
  // is exact, so status=approved in lower case returns updates of every status.
  if (status != "New" && status != kApproved && status != kDeclined) status = kStatusAll;
  auto list = updatesController_->GetApprovedUpdates(lg, type, status);
  if (!list) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to get approved updates", {{"error", list.error().Text()}}, 500,
                       "ErrorGetApprovedUpdates", "unable to get approved updates", list.error());
  }
  lg.Info("[PMUpdates] Successfully retrieved approved updates", {{"count", list->size()}});
  WriteJSON(w, ApprovedJSON(*list, false));
}

void Handler::PostUpdatesInstallReport(http::ResponseWriter& w, http::Request& r) {
  const log::Logger lg = log::GetFromContext(r);
  lg.Info("[PMUpdates] Post updates install report");
  auto dto = DecodeInstallReport(r.Body());
  if (!dto) {
    return reply::Fail(w, lg, "[PMUpdates] Invalid request body", {{"error", dto.error().Text()}, {"body", r.Body()}},
                       400, "ParsingFailed", "invalid request body", dto.error());
  }
  // The conversion keeps only the items, so an Id or ReportDate sent by the client never gets to
  // the controller. An item that matches no stored update surfaces here as a 500.
  if (Err e = updatesController_->SetUpdateInstallReport(lg, dto->ToUpdateInstallReport())) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to set update install report", {{"error", e.Text()}}, 500,
                       "ErrorPostUpdatesInstallReport", "unable to set update install report", e);
  }
  lg.Info("[PMUpdates] Successfully set update install report");
  w.WriteHeader(200);
}

void Handler::PatchUserApprovalStatus(http::ResponseWriter& w, http::Request& r) {
  const log::Logger lg = log::GetFromContext(r);
  lg.Info("[PMUpdates] Patch user approval status");
  // Only the exact text "true" counts. With approve_all=yes the body is read as usual, while with
  // approve_all=true it is not read at all.
  const bool approveAll = r.QueryValue("approve_all") == "true";
  IDsRequest req;
  if (approveAll) {
    lg.Info("[PMUpdates] Approving all updates");
  } else {
    auto ids = DecodeIDs(r.Body());
    if (!ids) {
      return reply::Fail(w, lg, "[PMUpdates] Invalid IDs in patch user approval status request",
                         {{"error", ids.error().Text()}}, 400, "ParsingFailed", "invalid IDs", ids.error());
    }
    req = std::move(*ids);
  }
  // Naming ids also declines the stored updates left out, so an empty list is refused here instead
  // of being passed on as a choice. With approve_all the list is empty by design.
  if (req.IDs.empty() && !approveAll) {
    return reply::Fail(w, lg,
                       "[PMUpdates] No IDs or approve_all parameter provided in patch user "
                       "approval status request",
                       {}, 400, "ValidatingFailed", "no IDs or approve_all parameter provided");
  }
  if (Err e = updatesController_->SetUserApprovedUpdate(lg, req.IDs, approveAll)) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to set user approval status", {{"error", e.Text()}}, 500,
                       "ErrorSetUserApprovalStatus", "unable to set user approval status", e);
  }
  // This counts the ids as sent, duplicates included, and is 0 for approve_all.
  lg.Info("[PMUpdates] Successfully set user approval status", {{"count", req.IDs.size()}});
  w.WriteHeader(200);
}

void Handler::GetUpdateInstallReports(http::ResponseWriter& w, http::Request& r) {
  const log::Logger lg = log::GetFromContext(r);
  lg.Debug("[PMUpdates] Get update install report");
  // Without a limit parameter the client gets one report.
  std::uint64_t limit = 1;
  const std::string text = r.QueryValue("limit");
  if (!text.empty()) {
    auto v = ParseUint(text);
    if (!v) {
      return reply::Fail(w, lg, "[PMUpdates] Invalid limit for update install report", {{"error", v.error().Text()}},
                         400, "ParsingFailed", "invalid limit", v.error());
    }
    // Zero parses without error, so it needs its own check, and the logged error is null because
    // there is none to show.
    if (*v == 0) {
      return reply::Fail(w, lg, "[PMUpdates] Invalid limit for update install report", {{"error", nullptr}}, 400,
                         "ParsingFailed", "invalid limit");
    }
    limit = *v;
  }
  auto reports = updatesController_->GetUpdateInstallReports(lg, limit);
  if (!reports) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to get update install report", {{"error", reports.error().Text()}}, 500,
                       "ErrorGetUpdateInstallReport", "unable to get update install report", reports.error());
  }
  // The text is built once and serves both the log entry and the reply.
  std::string body = ReportsJSON(*reports);
  lg.Debug("[PMUpdates] Successfully retrieved update install reports",
           {{"count", reports->size()}, {"reports", body}});
  reply::Data(w, 200, body);
}

void Handler::GetUpdates(http::ResponseWriter& w, http::Request& r) {
  const log::Logger lg = log::GetFromContext(r);
  lg.Info("[PMUpdates] GetUpdates request started");
  UpdateFilter filter;
  // ids is a repeated parameter, so the whole query is walked: ids=1&ids=3 selects two updates,
  // while ids=1,2 is a single invalid value. One bad id fails the request, and the ids read before
  // it are discarded.
  for (const auto& [k, v] : r.Query()) {
    if (k != "ids") continue;
    auto id = ParseUint(v);
    if (!id) {
      Err e = Errorf("invalid id: {}", v);
      return reply::Fail(w, lg, "Invalid update filter", {{"error", e.Text()}}, 400, "ParsingFailed", "invalid filter",
                         e);
    }
    filter.IDs.push_back(*id);
  }
  filter.Type = r.QueryValue("type");
  auto list = updatesController_->GetUpdates(lg, filter);
  if (!list) {
    return reply::Fail(w, lg, "[PMUpdates] Fail to get updates", {{"error", list.error().Text()}}, 500,
                       "ErrorGetUpdates", "unable to get updates", list.error());
  }
  lg.Info("GetUpdates succeeded", {{"count", list->size()}});
  // No match is not an error: the reply is then 200 with null as the whole body.
  WriteJSON(w, ListJSON(*list));
}

}  // namespace sentrel::pmupdates
