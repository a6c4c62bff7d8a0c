/*
 * A watcher thread sleeps until the deadline passes, the cancel hook fires or the destructor sets
 * the stop flag. Either of the first two settles the outcome and starts the abort loop, which runs
 * until destruction. The mutex guards outcome and stop flag, and callers read the outcome through
 * it.
 */
#include "nuv_tool/tool/agent_call_bound.h"

#include "nuv_tool/log/nuv_line.h"
#include "tessel_client/facade/tessel.h"

namespace {

constexpr std::chrono::milliseconds kAbortAgain{50};

}  // namespace

NuvAgentCallBound::NuvAgentCallBound(std::uint32_t timeoutMs)
    : timeoutMs_(timeoutMs),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)),
      watcher_([this] { Watch(); }),
      cancel_([this] {
        // Under the cancel registry's lock: it only marks the outcome and wakes the watcher.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The first outcome stays: a cancel after the timeout still reads as TimedOut.
          if (outcome_ == Outcome::Running) outcome_ = Outcome::Cancelled;
        }
        changed_.notify_all();
      }) {
  Ostro::Tessel::SetRequestTimeout(timeoutMs);
}

NuvAgentCallBound::~NuvAgentCallBound() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The lock is released by now, since Watch() must retake it to see the flag and return.
  watcher_.join();
}

NuvAgentCallBound::Outcome NuvAgentCallBound::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

std::string NuvAgentCallBound::Reason() const {
  switch (Ended()) {
    case Outcome::TimedOut: {
      // Rounds up, so 1500 ms reads as 2 seconds and 200 ms as 1 second.
      const std::uint32_t seconds = (timeoutMs_ + 999) / 1000;
      return "The agent did not answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    case Outcome::Cancelled:
      return "Cancelled by the user";
    case Outcome::Running:
      break;
  }
  return {};
}

void NuvAgentCallBound::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline_, [this] { return stopping_ || outcome_ != Outcome::Running; });
  if (stopping_) return;
  // Still Running here means the wait ended by the deadline.
  if (outcome_ == Outcome::Running) {
    outcome_ = Outcome::TimedOut;
    NUV_EVENT(Warning, "No answer of the agent within " << timeoutMs_ << " ms, aborting its calls");
  } else if (outcome_ == Outcome::Cancelled) {
    NUV_EVENT(Information, "Ctrl+C received, cancelling the agent calls...");
  }
  while (!stopping_) {
    // Unlocked during the abort so that Ended(), the hook and the destructor need not wait for it.
    lock.unlock();
    Ostro::Tessel::AbortRequests();
    lock.lock();
    changed_.wait_for(lock, kAbortAgain, [this] { return stopping_; });
  }
}
