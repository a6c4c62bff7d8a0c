/*
 * Answers the HTTP routes that push, delete, list and count threat alerts, passing each valid
 * request on to the store behind data_. NewManager opens the store and binds the four routes to
 * the new object. A failed step goes out through reply::Fail with a log message, an error code and
 * a status: 400 when the request is at fault, 500 when the store is. Loop waits for shutdown and
 * closes the store's statements; the routes stay bound and answer 500 from then on.
 */
#include "sentrel/internal/threat/manager.h"

#include <cstdlib>
#include <exception>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/limit/limit.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/module/loop.h"

namespace sentrel::threat {

Result<std::shared_ptr<Manager>> Manager::NewManager(http::Router& router, const std::string& dbPath) {
  auto store = Store::Open(dbPath);
  // Returning before any route is bound leaves the router untouched when the store cannot be
  // opened.
  if (!store) return store.error();
  auto m = std::make_shared<Manager>();
  m->router_ = &router;
  m->data_ = *store;
  // The handlers hold this bare pointer and no share in the manager, so the caller must keep the
  // returned pointer alive for as long as the router may dispatch to these routes.
  Manager* self = m.get();
  router
      .Handle("/api/monitoring/v1/playbook/call/event_threatinfo",
              [self](http::ResponseWriter& w, http::Request& r) { self->handlePut(w, r); })
      .Methods({"PUT"});
  router
      .Handle("/api/monitoring/v1/playbook/call/event_threatinfo/{threatId}",
              [self](http::ResponseWriter& w, http::Request& r) { self->handleDelete(w, r); })
      .Methods({"DELETE"});
  // The query key is part of the match: without it the request is not this route and gets 404,
  // while an empty "limit=" still matches.
  router
      .Handle("/api/monitoring/v1/threat_list",
              [self](http::ResponseWriter& w, http::Request& r) { self->handleList(w, r); })
      .Methods({"GET"})
      .Queries({"limit"});
  router
      .Handle("/api/monitoring/v1/threat_list/count",
              [self](http::ResponseWriter& w, http::Request& r) { self->handleCount(w, r); })
      .Methods({"GET"});
  return m;
}

void Manager::handlePut(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  lg.Info("REST processing...", {{"method", r.Method()}, {"url", r.Target()}});
  auto d = DecodeData(r.Body());
  if (!d) {
    return reply::Fail(w, lg, "POST threat info: parsing failed", {{"url", r.Target()}, {"error", d.error()}}, 400,
                       "ParsingFailed", "Add threat info parsing failed", d.error());
  }
  if (Err e = data_->addItem(*d)) {
    return reply::Fail(w, lg, "POST threat info: add item failed", {{"url", r.Target()}, {"error", e}}, 500,
                       "AddThreatItemFailed", "Add threat item failed", e);
  }
  lg.Info("POST threat info: added to threat list", {{"path", d->FilePath}});
  w.WriteHeader(200);
}

void Manager::handleDelete(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  lg.Info("REST processing...", {{"method", r.Method()}, {"url", r.Target()}});
  const std::string id(r.PathVar("threatId"));
  if (id.empty()) {
    return reply::Fail(w, lg, "DELETE threat error: failed to get threatId from url", {{"url", r.Target()}}, 400,
                       "NoThreatID", "Failed to get threatId");
  }
  // An id that matches no row is no error for the store, so it is answered with 200 as well.
  if (Err e = data_->deleteItem(id)) {
    return reply::Fail(w, lg, "DELETE threat info: delete item failed", {{"url", r.Target()}, {"error", e}}, 500,
                       "DeleteThreatItemFailed", "Delete threat item failed", e);
  }
  w.WriteHeader(200);
}

void Manager::handleList(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  // A negative limit is passed on and lists every row, as -1 does; text that is no number, such as
  // "x", ends in 400.
  auto limit = limit::Parse(r.QueryValue("limit"), 100);
  if (!limit) {
    return reply::Fail(w, lg, "GET threat list: failed to get limit", {{"url", r.Target()}, {"error", limit.error()}},
                       400, "ParsingFailed", "Failed to get limit", limit.error());
  }
  // No alert lists as null.
  auto text = data_->itemsJSON(*limit);
  if (!text) {
    return reply::Fail(w, lg, "Failed to get threat items", {{"error", text.error()}}, 500, "GetThreatItemsFailed",
                       "Failed to get threat items", text.error());
  }
  reply::Data(w, 200, std::move(*text));
}

void Manager::handleCount(http::ResponseWriter& w, http::Request&) {
  auto n = data_->itemsCount();
  if (!n) {
    return reply::Fail(w, log::Root(), "Failed to get threat items count", {{"error", n.error()}}, 500,
                       "GetThreatCountFailed", "Failed to get threat items count", n.error());
  }
  // The count is a plain integer, so this JSON text needs no escaping.
  reply::Data(w, 200, "{\"count\":" + std::to_string(*n) + "}");
}

void Manager::Loop(sync::Latch& exit) {
  module::WaitThenClose(exit,
                        {"Panic on threat loop", "Threat loop: break signal received", "Threat loop: finished loop"},
                        [this] { data_->prepareToClose(); });
}

}  // namespace sentrel::threat
