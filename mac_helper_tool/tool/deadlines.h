// Actions that run once their time has come, on one thread of their own: what bounds the
// waits that have no thread blocked on them (a call forwarded to an agent is answered on the
// connection's thread whenever the answer comes, or never).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Harbrix {

class Deadlines {
 public:
  Deadlines() = default;
  ~Deadlines() { Stop(); }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Runs `expire` once `after` has passed, unless Stop comes first. The thread starts with the
  // first action; an action armed after Stop never runs.
  void Arm(std::chrono::milliseconds after, std::function<void()> expire);
  // Ends the thread once a running action is done; actions not yet due are dropped.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Harbrix
