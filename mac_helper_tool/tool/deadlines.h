// Actions that run once their time has come, on one thread of their own: what bounds the
// waits that have no thread blocked on them (a call forwarded to an agent is answered on the
// connection's thread whenever the answer comes, or never).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Harbrix {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  // Names one armed action, for Cancel.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  Deadlines() = default;
  ~Deadlines() { Stop(); }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Runs `expire` once `after` has passed, unless it is cancelled or Stop comes first. The
  // thread starts with the first action; an action armed after Stop never runs.
  Key Arm(std::chrono::milliseconds after, std::function<void()> expire);
  // Drops the action unless it has run or is running; what it would have done is done
  // otherwise, and its entry must not wait out its time.
  void Cancel(const Key& key);
  // Ends the thread once a running action is done; actions not yet due are dropped.
  void Stop();

 private:
  void Run();

  std::mutex m_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;
  std::uint64_t next_ = 0;
  // When the thread wakes by itself; the least time while it is awake (it looks again).
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Harbrix
