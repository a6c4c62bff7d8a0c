/*
 * Turns the growing totals of a run into the share that belongs to the current local day. The
 * first state either picks up the run's stored rows or inserts one; after that a new start time or
 * a new day inserts a row, and a changed count rewrites the latest one. Three optional fields
 * carry this between calls: the row to rewrite, the state to compare with and the earlier days'
 * totals to subtract.
 */
#include "sentrel/internal/av/counters/collector.h"

#include "sentrel/internal/log/log.h"

namespace sentrel::counters {

std::uint64_t substructPrevDay(std::uint64_t current, std::uint64_t previous, const char* kind) {
  if (current >= previous) return current - previous;
  log::Root().Warn("AVCounters. Failed to update current day value by previous - total value is less than previous",
                   {{"kind", kind}, {"current", current}, {"previous", previous}});
  return current;
}

std::optional<OasState> createPrevCounters(const std::vector<Record>& rows, const clock::Time& newest) {
  OasState prev;
  for (const Record& r : rows) {
    if (r.Date.Equal(newest)) continue;
    prev.ScannedOASFiles += r.ScannedOASFiles;
    prev.ScannedUrls += r.ScannedUrls;
  }
  if (prev.ScannedOASFiles == 0 && prev.ScannedUrls == 0) return std::nullopt;
  return prev;
}

void Collector::loadCurrentCounters(std::uint64_t startTime) {
  auto rows = data_->GetItems(startTime);
  if (!rows) {
    log::Root().Error("AVCounters. Failed to get counters from db", {{"error", rows.error()}});
    return;
  }
  if (rows->empty()) return;
  // front() serves as the newest row, so GetItems has to return the newest first; later updates
  // reuse its ID and date.
  lastRecord_ = rows->front();
  OasState cur;
  cur.StartTime = startTime;
  // A row holds one day's share, so the sum restores the run's total: 50 and 30 give 80, of which
  // 50 belongs to earlier days.
  for (const Record& r : *rows) {
    cur.ScannedOASFiles += r.ScannedOASFiles;
    cur.ScannedUrls += r.ScannedUrls;
  }
  currentState_ = cur;
  prevDaysState_ = createPrevCounters(*rows, rows->front().Date);
}

void Collector::insertState(const OasState& s, const std::optional<OasState>& prev) {
  Record r;
  r.Date = clock::LocalMidnight(clock_->Now());
  r.StartTime = s.StartTime;
  r.ScannedOASFiles = s.ScannedOASFiles;
  r.ScannedUrls = s.ScannedUrls;
  // The fields change only after a successful insert, so after a failure the next state meets the
  // same conditions and tries again.
  auto id = data_->InsertItem(r);
  if (!id) {
    log::Root().Error("AVCounters. Failed to insert counters to db", {{"error", id.error()}});
    return;
  }
  r.ID = *id;
  lastRecord_ = r;
  currentState_ = s;
  prevDaysState_ = prev;
}

void Collector::initCurrentCounters(const OasState& s) {
  loadCurrentCounters(s.StartTime);
  if (!currentState_) insertState(s, std::nullopt);
}

void Collector::ProcessNewState(OasState& s) {
  if (!currentState_ || !lastRecord_) {
    initCurrentCounters(s);
    if (!currentState_ || !lastRecord_) {
      log::Root().Error("AVCounters. Failed to init current counters");
      return;
    }
  }
  if (s.StartTime != currentState_->StartTime) {
    insertState(s, std::nullopt);
    return;
  }
  // A new local day (the year is not compared).
  if (clock::Breakdown(clock_->Now()).yday != clock::Breakdown(lastRecord_->Date).yday) {
    const OasState prev = *currentState_;
    s.ScannedOASFiles = substructPrevDay(s.ScannedOASFiles, prev.ScannedOASFiles, "ScannedOASFiles");
    s.ScannedUrls = substructPrevDay(s.ScannedUrls, prev.ScannedUrls, "ScannedUrls");
    insertState(s, prev);
    return;
  }
  if (s.ScannedOASFiles == currentState_->ScannedOASFiles && s.ScannedUrls == currentState_->ScannedUrls) return;
  Record r;
  r.ID = lastRecord_->ID;
  r.Date = lastRecord_->Date;
  r.StartTime = lastRecord_->StartTime;
  r.ScannedOASFiles = s.ScannedOASFiles;
  r.ScannedUrls = s.ScannedUrls;
  if (prevDaysState_) {
    // Only r is reduced; s keeps the run's full totals for the next comparison. With 50 from
    // earlier days, a total of 100 is stored as 50.
    r.ScannedOASFiles = substructPrevDay(r.ScannedOASFiles, prevDaysState_->ScannedOASFiles, "ScannedOASFiles");
    r.ScannedUrls = substructPrevDay(r.ScannedUrls, prevDaysState_->ScannedUrls, "ScannedUrls");
  }
  if (Err e = data_->UpdateItem(r)) log::Root().Error("AVCounters. Failed to update counters in db", {{"error", e}});
  lastRecord_ = r;
  currentState_ = s;
}

}  // namespace sentrel::counters
