/*
 * Supplies time, tickers and timers in two forms: a system clock that runs one thread per ticker
 * or timer, and a fake clock whose time moves just when Set or Advance is called. Both deliver the
 * current time through a channel with TrySend, so code written against Clock can run on either.
 * Deadlines of the system form follow the steady clock, while the times it delivers come from the
 * system clock, so a change of the wall clock doesn't move a deadline.
 */
#include "sentrel/internal/clock/clock.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace sentrel::clock {
namespace {

Time FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 needs its remainder made positive: -1 ns
  // becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return InLocal(sec, static_cast<std::int32_t>(rem));
}

// One background thread per ticker or timer, sleeping on a condition until due or stopped.
class SystemTimer : public Timer, public Ticker {
 public:
  SystemTimer(Duration d, bool periodic) : ch_(1), period_(d), periodic_(periodic) {
    // The deadline is set before the thread starts, so no lock is needed yet.
    due_ = std::chrono::steady_clock::now() + d;
    armed_ = true;
    th_ = std::thread([this] { Run(); });
  }
  ~SystemTimer() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    // Joined after the lock is released, because Run needs mu_ to see quit_ and leave.
    th_.join();
  }
  sync::Channel<Time>& C() override { return ch_; }
  void Reset(Duration d) override {
    {
      std::lock_guard lk(mu_);
      due_ = std::chrono::steady_clock::now() + d;
      armed_ = true;
    }
    cv_.notify_all();
  }
  void Stop() override {
    {
      std::lock_guard lk(mu_);
      armed_ = false;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      // The condition also watches quit_ and armed_, so Stop and the destructor end the wait
      // early. False means the wait ran out with due_ still ahead, as after a Reset to a later
      // time, and the loop waits again.
      if (cv_.wait_until(lk, due_, [&] { return quit_ || !armed_ || std::chrono::steady_clock::now() >= due_; })) {
        if (quit_ || !armed_) continue;
      } else {
        continue;
      }
      if (periodic_) {
        // Counted from the last due time, not from now, so late wake-ups don't add up.
        due_ += period_;
      } else {
        armed_ = false;
      }
      // The next state is settled before unlocking, so a Reset made during the send is not
      // overwritten; the send itself holds up neither Reset nor Stop.
      lk.unlock();
      ch_.TrySend(FromSystem(std::chrono::system_clock::now()));
      lk.lock();
    }
  }

  sync::Channel<Time> ch_;
  const Duration period_;
  const bool periodic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point due_;
  bool armed_ = false;
  bool quit_ = false;
  std::thread th_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return FromSystem(std::chrono::system_clock::now()); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override { return std::make_unique<SystemTimer>(period, true); }
  std::unique_ptr<Timer> NewTimer(Duration d) override { return std::make_unique<SystemTimer>(d, false); }
};

std::int64_t Nanos(const Time& t) { return t.sec * 1000000000 + t.nsec; }

}  // namespace

std::shared_ptr<Clock> System() {
  // Built once on first use, even with several threads calling, and shared by all callers.
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

Duration UntilNextHour(const Time& now) {
  constexpr std::int64_t kHour = 3600LL * 1000000000;
  // Whole hours of absolute time; Unix time 0 is on an hour, so Unix nanoseconds will do.
  const std::int64_t n = Nanos(now);
  std::int64_t down = n / kHour * kHour;
  if (n < 0 && down != n) down -= kHour;
  // Rounds to the nearest hour, then moves up if that lies in the past: 10:20 rounds to 10:00 and
  // becomes 11:00, giving 40 minutes; 10:40 rounds to 11:00, giving 20. Exactly on the hour the
  // result is 0.
  std::int64_t nearest = (n - down) * 2 >= kHour ? down + kHour : down;
  if (nearest < n) nearest += kHour;
  return Duration(nearest - n);
}

// The handle owns the entry and the clock holds it weakly, so dropping the ticker or timer is
// enough to end it.
struct FakeClock::Entry {
  explicit Entry(bool periodic) : ch(1), periodic(periodic) {}
  sync::Channel<Time> ch;
  bool periodic;
  Duration period{0};
  std::int64_t due = 0;  // Unix nanoseconds
  bool armed = false;
};

namespace {

class FakeHandle : public Timer, public Ticker {
 public:
  FakeHandle(std::shared_ptr<FakeClock> c, std::mutex& mu, std::shared_ptr<FakeClock::Entry> e)
      : clock_(std::move(c)), mu_(mu), e_(std::move(e)) {}
  sync::Channel<Time>& C() override { return e_->ch; }
  void Reset(Duration d) override {
    // Now takes the same mutex, which is not recursive, so it must be called before the lock
    // below.
    const std::int64_t now = Nanos(clock_->Now());
    std::lock_guard lk(mu_);
    e_->due = now + d.count();
    e_->armed = true;
  }
  void Stop() override {
    std::lock_guard lk(mu_);
    e_->armed = false;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::mutex& mu_;
  std::shared_ptr<FakeClock::Entry> e_;
};

}  // namespace

Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period) {
  auto e = std::make_shared<Entry>(true);
  std::lock_guard lk(mu_);
  e->period = period;
  e->due = Nanos(now_) + period.count();
  e->armed = true;
  entries_.push_back(e);
  // The handle shares ownership of the clock, which keeps the mutex it refers to alive; the clock
  // itself must therefore be held by a shared_ptr.
  return std::make_unique<FakeHandle>(shared_from_this(), mu_, e);
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  auto e = std::make_shared<Entry>(false);
  std::lock_guard lk(mu_);
  e->due = Nanos(now_) + d.count();
  e->armed = true;
  entries_.push_back(e);
  return std::make_unique<FakeHandle>(shared_from_this(), mu_, e);
}

// Moves the time without sending anything; an entry whose due time was jumped over waits for an
// Advance that reaches it.
void FakeClock::Set(Time t) {
  std::lock_guard lk(mu_);
  now_ = InLocal(t);
}

// Steps through the due times in order, setting now_ to each before its send: a 10 s ticker
// advanced by 30 s gets sends stamped 10, 20 and 30 s. The lock is held throughout, so another
// thread calling Now waits and then sees the target time.
void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const std::int64_t target = Nanos(now_) + d.count();
  for (;;) {
    std::shared_ptr<Entry> next;
    for (auto& w : entries_) {
      auto e = w.lock();
      // The strict comparison lets the entry created first go first when two are due at the same
      // instant.
      if (e && e->armed && e->due <= target && (!next || e->due < next->due)) next = e;
    }
    if (!next) break;
    const std::int64_t at = next->due;
    now_ = InLocal(at / 1000000000, static_cast<std::int32_t>(at % 1000000000));
    if (next->periodic) {
      next->due += next->period.count();
    } else {
      next->armed = false;
    }
    next->ch.TrySend(now_);
  }
  std::erase_if(entries_, [](const std::weak_ptr<Entry>& w) { return w.expired(); });
  now_ = InLocal(target / 1000000000, static_cast<std::int32_t>(target % 1000000000));
}

}  // namespace sentrel::clock
