#pragma once
// The clock seam of the module loops: the current time, a ticker and a one-shot timer whose
// firings arrive on channels. The system clock runs on real time; FakeClock moves only when a
// test advances it, so that tests cross midnight and daylight-saving changes at once.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/sync/channel.h"

namespace sentrel::clock {

using Duration = std::chrono::nanoseconds;

// Fires on C() every period; a firing that finds the previous one not yet taken is dropped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual sync::Channel<Time>& C() = 0;
  virtual void Stop() = 0;
};

// Fires once on C() after its duration; Reset arms it again.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual sync::Channel<Time>& C() = 0;
  virtual void Reset(Duration d) = 0;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Now, in the local zone.
  virtual Time Now() = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
};

std::shared_ptr<Clock> System();

class FakeClock : public Clock, public std::enable_shared_from_this<FakeClock> {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;

  // Moves the time on, firing every ticker and timer due on the way (in order of due time).
  void Advance(Duration d);
  void Set(Time t);

  struct Entry;

 private:
  std::mutex mu_;
  Time now_;
  std::vector<std::weak_ptr<Entry>> entries_;
};

// Duration from now to the next whole hour of absolute time: the nearest whole hour (a half
// hour rounds up), plus an hour when that lies before now; 0 exactly on the hour.
Duration UntilNextHour(const Time& now);

}  // namespace sentrel::clock
