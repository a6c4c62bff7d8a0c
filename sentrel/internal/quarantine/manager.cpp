/*
 * Serves the quarantine routes: three POST pushes that change the stored items and the journal,
 * and a GET that lists the journal. Each push decodes its body, hands the result to the
 * DataProvider and answers 400 for a body that does not parse. An added file also sends a signal
 * on the queue that the manager shares with its reader. NewManager must run first, because it
 * creates the provider and the queue that the handlers use; Loop ends the work by preparing the
 * provider for closing.
 */
#include "sentrel/internal/quarantine/manager.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/module/loop.h"

namespace sentrel::quarantine {
namespace {

// Folds ASCII letters only: 'D' (68) plus 32 gives 'd' (100). Other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The common 400 answer of the three push handlers. The decoder's own error text is what gets
// logged, while the client's message is fixed.
void ParsingFailed(http::ResponseWriter& w, const Err& e) {
  reply::Fail(w, log::Root(), e.Text(), {}, 400, "ParsingFailed", "unable to parse request body", e);
}

}  // namespace

// A bad pattern does not throw here: RE2 records the error, and NewManager checks ok() before it
// hands the manager out.
Manager::Manager() : regexepEventList_(kIdPattern) {}

Result<std::shared_ptr<Manager>> Manager::NewManager(http::Router& router, const std::string& dbPath) {
  auto m = std::make_shared<Manager>();
  // The largest possible size is given, so pushes can go on sending while nobody drains the queue.
  m->addedToQuarantine_ = std::make_shared<sync::Channel<std::uint64_t>>(std::numeric_limits<std::size_t>::max());
  auto data = DataProvider::NewDataProvider(dbPath);
  if (!data) return Wrapf(data.error(), "failed to initialize quarantine data provider");
  m->dataProvider_ = *data;
  m->router_ = &router;
  // The handlers hold a plain pointer and do not keep the manager alive. The caller must keep the
  // returned shared_ptr for as long as the router can dispatch requests.
  Manager* self = m.get();
  const std::string base = "/api/monitoring/v1/playbook/call/";
  router
      .Handle(base + "quarantine_do_sync",
              [self](http::ResponseWriter& w, http::Request& r) { self->postQuarantineDoSync(w, r); })
      .Methods({"POST"});
  router
      .Handle(base + "event_quarantineinfo",
              [self](http::ResponseWriter& w, http::Request& r) { self->postEventQuarantineInfo(w, r); })
      .Methods({"POST"});
  router
      .Handle(base + "event_quarantineactionrespond",
              [self](http::ResponseWriter& w, http::Request& r) { self->postEventQuarantineActionRespond(w, r); })
      .Methods({"POST"});
  router
      .Handle("/api/monitoring/v1/quarantine_event_list",
              [self](http::ResponseWriter& w, http::Request& r) { self->getEventList(w, r); })
      .Methods({"GET"});
  if (!m->regexepEventList_.ok()) return Err::New(m->regexepEventList_.error());
  return m;
}

// The steps run in the order store, decode, sync, and the first failure ends the request. A body
// that cannot be decoded is therefore answered with 400 after it has replaced the stored copy,
// while the item table stays untouched.
void Manager::postQuarantineDoSync(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  // The raw body is kept first, also when it does not parse.
  if (Err e = dataProvider_->AddOrReplaceQuarantineData(r.Body())) {
    return reply::Fail(w, lg, "Failed to save last sync data", {{"data", r.Body()}, {"error", e}}, 500,
                       "SyncQuarantineDataFailed", "Failed to save last sync data", e);
  }
  auto items = DecodeItems(r.Body());
  if (!items) return ParsingFailed(w, items.error());
  if (Err e = dataProvider_->SyncItemsByEvents(*items)) {
    return reply::Fail(w, lg, "Failed to sync quarantine items", {{"error", e}}, 500, "SyncQuarantineItemsFailed",
                       "Failed to sync quarantine items", e);
  }
  lg.Info("Quarantine synced", {{"ItemCount", items->List.size()}});
  w.WriteHeader(200);
}

void Manager::postEventQuarantineInfo(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  auto item = DecodeItem(r.Body());
  if (!item) return ParsingFailed(w, item.error());
  if (Err e = dataProvider_->AddOrReplaceItem(*item)) {
    return reply::Fail(w, lg, "Failed to add or replace quarantine item to quarantine list",
                       {{"error", e}, {"ArchiveName", item->ArchiveName}}, 500, "AddQuarantineItemFailed",
                       "Failed to add item to quarantine list", e);
  }
  // Result and Description stay empty for an added file, and the item's own Timestamp is not
  // carried into the event.
  ItemEvent ev;
  ev.ArchiveName = item->ArchiveName;
  ev.FilePath = item->FilePath;
  ev.FileName = item->FileName;
  ev.ThreatName = item->ThreatName;
  ev.PlanName = item->PlanName;
  ev.Initiator = item->Initiator;
  ev.Action = "Added";
  if (Err e = dataProvider_->SaveItemEvent(ev)) {
    return reply::Fail(w, lg, "Failed to save event 'added to quarantine'",
                       {{"error", e}, {"ArchiveName", item->ArchiveName}}, 500, "AddQuarantineItemFailed",
                       "Failed to save event", e);
  }
  lg.Info("Added to quarantine", {{"ArchiveName", item->ArchiveName}});
  // Sent only after both the item and its event are stored, so a failed push is not counted. Each
  // successful push sends one signal, also when it replaced an existing item.
  addedToQuarantine_->Send(1);
  // The push itself is already stored at this point, so a retention failure is only logged and the
  // answer stays 200.
  if (Err e = dataProvider_->RetainEvents()) lg.Warn("Failed to retain events", {{"error", e}});
  w.WriteHeader(200);
}

namespace {

// What happened to one name of an action respond; logged once its transaction has ended.
struct NameOutcome {
  Err get;     // the item could not be read: no journal entry
  Err insert;  // the journal entry could not be written
  Err remove;  // the item could not be removed
};

}  // namespace

// Journals the outcome of an action for each named item and removes the items when the action took
// them out of quarantine. InBatches runs step for the names inside a transaction and calls settled
// once that transaction has ended, so nothing is logged as done before it is known to be kept.
// Once the body parses the answer is 200; storage errors go to the log only.
void Manager::postEventQuarantineActionRespond(http::ResponseWriter& w, http::Request& r) {
  const auto& lg = log::Root();
  auto ar = DecodeActionRespond(r.Body());
  if (!ar) return ParsingFailed(w, ar.error());
  const std::string& action = ar->Action.Action;
  // The match is exact and case-sensitive: "restore" or a result of "OK" is journalled but removes
  // nothing.
  const bool removes = (action == "Restore" || action == "Delete") && ar->Result == "Ok";
  const std::vector<std::string>& names = ar->Action.ArchiveNames;
  // The names go in short transactions: one statement each would cost a commit per statement,
  // and one transaction for all would keep the other modules of monitoring.db waiting.
  std::vector<NameOutcome> outcomes;
  // Index in names of the current batch's first name. If a batch starts at name 3, the outcome of
  // name 4 is outcomes[1].
  std::size_t first = 0;
  auto step = [&](sqlx::Tx& tx, std::size_t i) {
    // Adds a slot only when i is the next new name of the batch, which keeps slot i - first tied
    // to name i.
    if (i == first + outcomes.size()) outcomes.emplace_back();
    NameOutcome& o = outcomes[i - first];
    const std::string& name = names[i];
    // The item must be read before it is deleted, since the event copies its file, threat and plan
    // fields. Passing tx keeps the read, the journal entry and the removal in one transaction.
    auto item = dataProvider_->GetItem(name, &tx);
    if (!item) {
      o.get = item.error();
    } else {
      ItemEvent ev;
      ev.ArchiveName = name;
      ev.FilePath = ar->CustomLocation.empty() ? item->FilePath : ar->CustomLocation;
      ev.FileName = item->FileName;
      ev.ThreatName = item->ThreatName;
      ev.PlanName = item->PlanName;
      ev.Initiator = item->Initiator;
      ev.Action = action;
      ev.Result = ar->Result;
      ev.Description = ar->Description;
      o.insert = dataProvider_->SaveItemEvent(ev, &tx);
    }
    // Runs also when the item could not be read, so a removal is attempted for every name.
    if (removes) o.remove = dataProvider_->DeleteItem(name, &tx);
  };
  auto settled = [&](std::size_t from, std::size_t to, const Err& failed) {
    for (std::size_t i = from; i < to; ++i) {
      const std::string& name = names[i];
      NameOutcome o;
      // When the batch failed, outcomes may be shorter than the range, or empty if step never ran,
      // so it must not be indexed here.
      if (failed) {
        // Nothing of this name was kept.
        o.get = failed;
        if (removes) o.remove = failed;
      } else {
        o = std::move(outcomes[i - from]);
      }
      // The two errors exclude each other: an event is only written after the item was read.
      if (o.get) {
        lg.Error("postEventQuarantineActionRespond. Failed to get item",
                 {{"error", o.get}, {"ArchiveName", name}, {"Action", action}});
      } else if (o.insert) {
        lg.Error("postEventQuarantineActionRespond. Failed to insert event",
                 {{"error", o.insert}, {"ArchiveName", name}, {"Action", action}});
      }
      if (removes) {
        if (o.remove) {
          lg.Error("postEventQuarantineActionRespond. Failed to remove item",
                   {{"error", o.remove}, {"ArchiveName", name}, {"Action", action}});
        }
        lg.Info("Removed from quarantine", {{"ArchiveName", name}, {"Action", action}});
      }
    }
    // Prepares for the next batch, whose first name is at index to. This has to follow the loop
    // above, which still reads the old outcomes.
    outcomes.clear();
    first = to;
  };
  if (Err e = dataProvider_->InBatches(names.size(), step, settled)) {
    lg.Error("postEventQuarantineActionRespond. Failed to store the outcome", {{"error", e}, {"Action", action}});
  }
  if (Err e = dataProvider_->RetainEvents()) lg.Warn("Failed to retain events", {{"error", e}});
  w.WriteHeader(200);
}

void Manager::getEventList(http::ResponseWriter& w, http::Request& r) {
  std::string limit = r.QueryValue("limit");
  // The limit stays text and is passed on as received; only a missing or empty one gets the
  // default.
  if (limit.empty()) limit = "10000";
  // An id without a usable condition is not an error: an empty value is passed on and the list is
  // not narrowed by id.
  const IdCondition cond = ParseIdCondition(r.QueryValue("id"));
  const bool desc = EqualFold(r.QueryValue("order"), "desc");
  auto events = dataProvider_->GetItemEvents(cond.present ? cond.value : std::string(), cond.op, desc, limit);
  if (!events) {
    return reply::Fail(w, log::Root(), "Failed to get guarantine events: failed to scan row",
                       {{"error", events.error()}}, 500, "GetQuarantineEventListFailed",
                       "Failed to get guarantine events: failed to scan row", events.error());
  }
  // An empty journal is answered with null, not with [].
  if (events->empty()) return reply::Data(w, 200, "null");
  reply::List(w, std::move(*events), AppendEventJSON);
}

// Waits for exit, then prepares the provider for closing. After that the pushes fail to store,
// while the list can still be read.
void Manager::Loop(sync::Latch& exit) {
  module::WaitThenClose(exit,
                        {"Panic on quarantine manager loop", "Quaratine manager: break signal received",
                         "Quaratine manager: finished loop"},
                        [this] { dataProvider_->prepareToClose(); });
}

}  // namespace sentrel::quarantine
