/*
 * Repeats an operation until it succeeds, fails for good or is cancelled during a pause. After
 * each library exception WithRetries consults IsRetryable, then possibly the policy's predicate,
 * and pauses through one CancellableWaiting that lives for the whole loop, so all pauses share one
 * budget.
 */
#include "tessel_client/retry.h"

#include <chrono>
#include <limits>

#include "tessel_client/error_codes.h"
#include "tessel_client/log.h"

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Caps instead of wrapping, so a very long elapsed time cannot reach the predicate as a small
// number.
uint32_t ClampToU32(int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

bool IsRetryable(const JexErrorException& e) {
  // Tested before the status, since a failure without a reply would otherwise end at the s == 0
  // case.
  if (e.Code() == kConnectionError || e.Code() == kProtocolError) return true;
  uint32_t s = e.HttpStatus();
  if (s == 0 || s == 501 || s == 505) return false;
  if (s == 429) return true;
  if (s >= 500 && s <= 599) return e.Domain() == "AGENT_CORE";
  return false;
}

void WithRetries(const std::function<void()>& operation, const RetryPolicy& policy,
                 CancellableWaitingRegistry& registry) {
  CancellableWaiting wait(registry, 500, policy.durationMs);
  const Clock::time_point start = Clock::now();
  uint64_t retries = 0;
  for (;;) {
    const Clock::time_point attempt = Clock::now();
    try {
      operation();
      return;
    } catch (const JexErrorException& e) {
      const bool retryable = IsRetryable(e);
      const int64_t elapsed = MsSince(start);
      // With the budget spent, even a retryable error ends the loop and the predicate is not
      // asked.
      bool retry = wait.RemainingMs() > 0;
      if (retry && !retryable) {
        retry = false;
        if (policy.predicate) {
          JexErrorPtr record = e.ToJexError();
          retry = policy.predicate(record.get(), ClampToU32(elapsed), policy.user) != 0;
        }
      }
      if (!retry) {
        if (e.Code() == kConnectionError)
          throw JexErrorException(kConnectionError, "operation failed after " + std::to_string(elapsed) + " ms, " +
                                                        std::to_string(retries) + " retries\n");
        // Rethrows the caught exception itself, keeping its status and domain.
        throw;
      }
      // A Retry-After of the server is the hint; without one, as long as the attempt took.
      const int64_t hint = e.RetryAfterMs() > 0 ? e.RetryAfterMs() : MsSince(attempt);
      if (wait.WaitChunk(hint)) throw JexErrorException(kAborted, "the request is aborted by client");
      // Logged after the pause, so the time includes it.
      Log(kLogWarning, "retrying operation after " + std::to_string(MsSince(start)) + " ms, attempt " +
                           std::to_string(retries + 1) + ", reason " + e.what());
      ++retries;
    }
  }
}

}  // namespace tessel
