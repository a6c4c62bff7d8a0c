/*
 * Produces the protection figures behind one GET route by joining two sources: daily on-access
 * rows kept in the store, and on-demand scan sums held in memory. NewManager opens the store,
 * fills the sums and registers the route; Loop then takes quarantine additions, new reports, poll
 * ticks and the hourly timer one at a time. A poll hands the service's state to the Collector,
 * which works on the same store the route reads. Mutexes guard the sums and the cached quarantine
 * value, because the route reads them outside the loop. When the loop ends, Loop closes the
 * store's statements.
 */
#include "sentrel/internal/av/counters/manager.h"

#include <cstdlib>
#include <exception>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/module/loop.h"
#include "sentrel/internal/sync/select.h"

namespace sentrel::counters {
namespace {

constexpr auto kPollPeriod = std::chrono::seconds(10);
constexpr std::int64_t kReportsLimit = 10000;
// Key of the row in permanent_counters. Changing it would start a new row at 0 and leave the old
// total unread.
constexpr const char* kQuarantineCounter = "quarantine";

}  // namespace

// ---- scan counters

Result<ScanCounters> ScanCountersCollector::countersByReports(const clock::Time& from) {
  // One read of the stored reports gives both sums, with kReportsLimit passed as its limit.
  auto reports = scanProvider_->ReportsFrom(from, kReportsLimit);
  if (!reports) return reports.error();
  ScanCounters c;
  for (const auto& r : *reports) {
    c.infected += r.Infected;
    c.scanned += r.Scanned;
  }
  return c;
}

// Rebuilds both sums from the stored reports, replacing whatever updateCountersByReport has added.
// The week reaches back 518400 s from midnight: from 7 May 00:00 that is 1 May 00:00 when no clock
// change lies between, so today and the six days before it.
Err ScanCountersCollector::refreshCounters() {
  const clock::Time midnight = clock::LocalMidnight(clock_->Now());
  auto day = countersByReports(midnight);
  // An absolute span of 6 x 24 hours, shown in the local zone of that instant.
  auto week = countersByReports(clock::InLocal(midnight.sec - 144 * 3600));
  // If either reading fails, both sums go to zero, so day and week never come from different
  // refreshes. The day still counts as refreshed, so onUpdateTimer reads again on a later day.
  if (!day || !week) {
    std::lock_guard lk(countersMutex_);
    day_ = {};
    week_ = {};
    refreshedAt_ = midnight;
    return !day ? day.error() : week.error();
  }
  log::Root().Info("AVCounters. Refreshing counters...",
                   {{"day", fmt::format("{{infected:{} scanned:{}}}", day->infected, day->scanned)},
                    {"week", fmt::format("{{infected:{} scanned:{}}}", week->infected, week->scanned)},
                    {"for date", clock::FormatSQL(midnight)}});
  // The lock is taken only after both readings, so the route is not held up by the queries and
  // sees the old sums until the new ones are complete.
  std::lock_guard lk(countersMutex_);
  day_ = *day;
  week_ = *week;
  refreshedAt_ = midnight;
  return {};
}

// A new report counts for today and for the week alike, whatever times it carries. The log line is
// written after the lock is released.
void ScanCountersCollector::updateCountersByReport(const scan::ReportData& r) {
  {
    std::lock_guard lk(countersMutex_);
    day_.infected += r.Infected;
    week_.infected += r.Infected;
    day_.scanned += r.Scanned;
    week_.scanned += r.Scanned;
  }
  log::Root().Info("AVCounters. ODS counters updated by report", {{"scanned", r.Scanned}, {"infected", r.Infected}});
}

// Returns a copy made under the lock, so infected and scanned belong to the same moment. Day and
// week are locked separately, so an update can fall between two getter calls.
ScanCounters ScanCountersCollector::getCountersDay() {
  std::lock_guard lk(countersMutex_);
  return day_;
}
ScanCounters ScanCountersCollector::getCountersWeek() {
  std::lock_guard lk(countersMutex_);
  return week_;
}
clock::Time ScanCountersCollector::getCountersRefreshed() {
  std::lock_guard lk(countersMutex_);
  return refreshedAt_;
}

// ---- quarantine counter

Result<std::shared_ptr<QuarantineCountersCollector>> QuarantineCountersCollector::New(
    std::shared_ptr<PermanentDataProvider> data) {
  auto q = std::make_shared<QuarantineCountersCollector>();
  q->data_ = std::move(data);
  // The row must exist before the first increase, because the UPDATE behind it changes nothing
  // when no row matches. A total from an earlier run is kept, since the insert ignores an existing
  // name.
  if (Err e = q->data_->InitPermanentCounter(kQuarantineCounter, 0)) return e;
  if (Err e = q->setCurrentValueFromData()) return e;
  return q;
}

// Reads the store before taking the lock, so GetCurrentValue never waits for a query.
Err QuarantineCountersCollector::setCurrentValueFromData() {
  auto v = data_->GetPermanentCounter(kQuarantineCounter);
  if (!v) return v.error();
  std::lock_guard lk(countersMutex_);
  currentValue_ = *v;
  return {};
}

// The store is raised first and the cached value read back from it: with 5 stored, adding 3 stores
// 8 and caches 8. If only the reading back fails, the stored 8 stands and the next successful call
// brings the cache level.
Err QuarantineCountersCollector::IncreaseCounter(std::uint64_t v) {
  if (Err e = data_->UpdatePermanentCounter(kQuarantineCounter, v)) return e;
  return setCurrentValueFromData();
}

std::uint64_t QuarantineCountersCollector::GetCurrentValue() {
  std::lock_guard lk(countersMutex_);
  return currentValue_;
}

// ---- module

Result<std::shared_ptr<Manager>> Manager::NewManager(bool dev, http::Router& router, std::shared_ptr<Sender> sender,
                                                     std::shared_ptr<scan::InfoProvider> scanProvider,
                                                     std::shared_ptr<sync::Channel<scan::ReportData>> newScanReport,
                                                     std::shared_ptr<sync::Channel<std::uint64_t>> quarantineAdded,
                                                     Options opts) {
  // The order matters: the quarantine collector and the Collector need the open store, and the
  // route comes last, so a failed step returns before any handler holds a pointer to this object.
  auto m = std::make_shared<Manager>();
  m->dev_ = dev;
  m->router_ = &router;
  m->sender_ = std::move(sender);
  m->clock_ = opts.clock ? opts.clock : clock::System();
  m->newScanReport_ = std::move(newScanReport);
  m->quarantineAdded_ = std::move(quarantineAdded);

  auto store = Store::Open(opts.dbPath);
  if (!store) return store.error();
  m->data_ = *store;

  m->updateTimer_ = m->clock_->NewTimer(clock::UntilNextHour(m->clock_->Now()));
  m->scanCollector_ = std::make_unique<ScanCountersCollector>(std::move(scanProvider), m->clock_);
  if (Err e = m->scanCollector_->refreshCounters()) return e;

  auto q = QuarantineCountersCollector::New(m->data_);
  if (!q) return q.error();
  m->quarantineCollector_ = *q;

  m->ticker_ = m->clock_->NewTicker(kPollPeriod);
  m->countersCollector_ = std::make_unique<Collector>(m->data_, m->clock_);

  // The handler keeps a plain pointer, so the Manager must outlive the router's use of this route.
  Manager* self = m.get();
  router
      .Handle("/api/monitoring/v1/av_counters",
              [self](http::ResponseWriter& w, http::Request& r) { self->handleGetCounters(w, r); })
      .Methods({"GET"});
  return m;
}

Manager::~Manager() = default;

Result<OasState> Manager::getOasState() {
  // In dev mode no request is sent; a state with zero counts and an empty status goes on as a
  // successful poll.
  if (dev_) return OasState{};
  if (!sender_) return Err::New("failed GET counters: no agent connection");
  auto resp = sender_->Send("GET", kStatePath, "");
  if (!resp) return Wrapf(resp.error(), "failed GET counters");
  if (resp->status == 200) {
    auto s = jsonx::Decode<OasState>(resp->body);
    if (!s) return Wrapf(s.error(), "failed to parse GET counters");
    return *s;
  }
  if (resp->body.empty()) return Errorf("unexpected response code: {}", resp->status);
  return Errorf("unexpected response code: {}. body: {}", resp->status, resp->body);
}

// Logs changes of outcome, not each failed poll. For the outcomes A, A, B, success, success it
// writes A, B and one back-to-normal line.
void Manager::logPollErrorIfChanged(const Err& next) {
  if (next && (!lastPollError_ || next.Text() != lastPollError_.Text())) {
    log::Root().Error("AVCounters. Failed to get poll /qrx counters", {{"erorr", next}});
  } else if (!next && lastPollError_) {
    log::Root().Info("AVCounters. Poll /qrx counters is back to normal");
  }
  // Stored on every poll; an empty Err stands for success, which is what the next comparison
  // relies on.
  lastPollError_ = next;
}

void Manager::poll() {
  auto state = getOasState();
  logPollErrorIfChanged(state.error());
  // A failed poll says nothing about the run: it is logged and the current run's state stays
  // as it was. Counting it as a run of its own would start a new row, and the next good poll
  // would then count the run's whole totals a second time.
  if (state) countersCollector_->ProcessNewState(*state);
}

void Manager::onUpdateTimer() {
  // On the loop, so that no report increment can land between the refresh's reading of the
  // reports and its replacement of the sums. Increments already queued are taken first: their
  // reports are stored, so the reading counts them.
  while (auto r = newScanReport_ ? newScanReport_->TryRecv() : std::nullopt) {
    log::Root().Info("AVCounters. New scan report received");
    scanCollector_->updateCountersByReport(*r);
  }
  const clock::Time now = clock_->Now();
  // refreshedAt_ holds the midnight of the last refresh, so a firing at 14:00 on 7 May finds 7 on
  // both sides and skips, while the first one on 8 May rebuilds the sums.
  if (clock::Breakdown(now).day != clock::Breakdown(scanCollector_->getCountersRefreshed()).day) {
    if (Err e = scanCollector_->refreshCounters())
      log::Root().Error("AVCounters. Failed to refresh counters", {{"error", e}});
  }
  // Set again after a failed refresh too, or the hourly work would stop. The clock is read anew
  // because the refresh itself takes time.
  updateTimer_->Reset(clock::UntilNextHour(clock_->Now()));
}

// Handlers run one after another on this thread, so a poll, a quarantine increase and a refresh
// never overlap.
void Manager::pollLoop(sync::Latch& exit) {
  bool done = false;
  while (!done) {
    sync::Select sel;
    sel.OnClose(exit, [&] { done = true; });
    // A null channel is simply left out of the select, and the other sources work without it.
    if (quarantineAdded_) {
      sel.Recv<std::uint64_t>(*quarantineAdded_, [&](std::optional<std::uint64_t> v) {
        if (!v) return;
        log::Root().Info("AVCounters. Added to quarantine received");
        if (Err e = quarantineCollector_->IncreaseCounter(*v)) {
          log::Root().Error("AVCounters. Failed to increase quarantine counter", {{"error", e}});
        }
      });
    }
    if (newScanReport_) {
      sel.Recv<scan::ReportData>(*newScanReport_, [&](std::optional<scan::ReportData> r) {
        if (!r) return;
        log::Root().Info("AVCounters. New scan report received");
        scanCollector_->updateCountersByReport(*r);
      });
    }
    sel.Recv<clock::Time>(ticker_->C(), [&](std::optional<clock::Time> t) {
      if (t) poll();
    });
    sel.Recv<clock::Time>(updateTimer_->C(), [&](std::optional<clock::Time> t) {
      if (t) onUpdateTimer();
    });
    sel.Wait();
  }
}

void Manager::Loop(sync::Latch& exit) {
  module::RunLoopOrExit("AVCounters. Panic on counters loop", [&] {
    log::Root().Info("AVCounters. Starting loop to refresh scan counters");
    module::RunLoopOrExit("AVCounters. Panic on pollLoop", [&] { pollLoop(exit); });
    log::Root().Info("AVCounters. Loop: break signal received");
    ticker_->Stop();
    // Comes after pollLoop has returned, because polls and quarantine increases run on these
    // statements.
    data_->prepareToClose();
    updateTimer_->Stop();
    log::Root().Info("AVCounters. Finish loop to refresh scan counters");
    log::Root().Info("AVCounters. Finished loop");
  });
}

void Manager::handleGetCounters(http::ResponseWriter& w, http::Request&) {
  // One midnight serves both queries, so today and the week are measured from the same day even if
  // the date changes midway.
  const clock::Time midnight = clock::LocalMidnight(clock_->Now());
  auto today = data_->GetTotalScannedWithStartDate(midnight);
  if (!today) {
    return reply::Fail(w, log::Root(), "AVCounters. Failed to get number of scanned files today",
                       {{"error", today.error()}}, 500, "GetTotalScannedFailed",
                       "Failed to get number of scanned files today", today.error());
  }
  auto week = data_->GetTotalScannedWithStartDate(clock::AddLocalDays(midnight, -7));
  if (!week) {
    return reply::Fail(w, log::Root(), "AVCounters. Failed to get number of scanned files this week",
                       {{"error", week.error()}}, 500, "GetTotalScannedFailed",
                       "Failed to get number of scanned files this week", week.error());
  }
  // The rows hold on-access scans and the collector on-demand ones, so they are added: 120 from
  // the rows and 30 from reports give 150.
  const std::uint64_t lastWeek = *week + scanCollector_->getCountersWeek().scanned;
  const std::uint64_t todayTotal = *today + scanCollector_->getCountersDay().scanned;
  const std::uint64_t prevented = quarantineCollector_->GetCurrentValue();
  reply::Data(w, 200,
              fmt::format(R"({{"scannedLastWeek":{},"scannedToday":{},"totalPreventedThreads":{}}})", lastWeek,
                          todayTotal, prevented));
}

}  // namespace sentrel::counters
