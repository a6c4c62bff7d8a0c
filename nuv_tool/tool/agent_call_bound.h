#pragma once
// The bound on one command's calls to the local agent: once its time has passed, or once the
// process's cancel is requested (Ctrl+C during the command), whatever the process's agent
// client has in flight is aborted, and again every 50 ms while the bound lasts, so that a call
// that starts after the first abort ends too. The agent client's own transfers have no time
// limit and its retries count only their pauses, so without it an agent that accepts and never
// answers would hold the command for good.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/cancel.h"

class NuvAgentCallBound {
 public:
  enum class Outcome { Running, TimedOut, Cancelled };

  // Every agent transfer from now on is limited to timeoutMs too. While the bound lives, a
  // cancel of the process (which the console loop requests at Ctrl+C) ends its agent calls.
  explicit NuvAgentCallBound(std::uint32_t timeoutMs);
  ~NuvAgentCallBound();
  NuvAgentCallBound(const NuvAgentCallBound&) = delete;
  NuvAgentCallBound& operator=(const NuvAgentCallBound&) = delete;

  Outcome Ended() const;
  // What a failed call is shown as once the bound has ended it; empty while it runs.
  std::string Reason() const;

 private:
  void Watch();

  const std::uint32_t timeoutMs_;
  const std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_ = Outcome::Running;
  bool stopping_ = false;
  std::thread watcher_;
  // Last: destroyed first, so its function never finds the rest gone.
  Common::Cancel::Hook cancel_;
};
