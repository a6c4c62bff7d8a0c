#pragma once
// The daily record keeper: the protection service reports counts that grow from the start of
// its run; the collector turns them into one row per run and local day holding what was
// scanned on that day.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/internal/av/counters/store.h"
#include "sentrel/internal/clock/clock.h"

namespace sentrel::counters {

class Collector {
 public:
  Collector(std::shared_ptr<DataProvider> data, std::shared_ptr<clock::Clock> clk)
      : data_(std::move(data)), clock_(std::move(clk)) {}

  // Takes in a state; s may be changed in place (a new day's first state holds the day's
  // increments afterwards).
  void ProcessNewState(OasState& s);

  const std::optional<Record>& lastRecord() const { return lastRecord_; }
  const std::optional<OasState>& currentState() const { return currentState_; }
  const std::optional<OasState>& prevDaysState() const { return prevDaysState_; }

 private:
  void initCurrentCounters(const OasState& s);
  void loadCurrentCounters(std::uint64_t startTime);
  void insertState(const OasState& s, const std::optional<OasState>& prev);

  std::shared_ptr<DataProvider> data_;
  std::shared_ptr<clock::Clock> clock_;
  std::optional<Record> lastRecord_;
  std::optional<OasState> currentState_;
  std::optional<OasState> prevDaysState_;
};

// current - previous, or current unchanged (with a warning) when it went down.
std::uint64_t substructPrevDay(std::uint64_t current, std::uint64_t previous, const char* kind);

// The sums of both counts over the rows dated other than `newest`, or none when both are 0.
std::optional<OasState> createPrevCounters(const std::vector<Record>& rows, const clock::Time& newest);

}  // namespace sentrel::counters
