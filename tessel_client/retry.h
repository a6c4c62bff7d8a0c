#pragma once
// The retry engine: repeats an operation while its failure looks transient, pausing between
// attempts on a doubling schedule that honours the server's Retry-After, within the policy's
// budget of pause time, and cancellable through the client's registry of waits.

#include <functional>

#include "tessel_client/cancellable_wait.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/retry_policy.h"

namespace tessel {

// Transient by the built-in rules: connection and protocol failures, 429, and the agent's
// own 5xx other than 501 and 505.
bool IsRetryable(const JexErrorException& e);

// Returns when an attempt succeeds. Only library exceptions are retried; anything else leaves
// at once. Gives up with code 3 "operation failed after ..." for a connection error, with the
// last error for any other, and with code 12 when the registry cancels a pause.
void WithRetries(const std::function<void()>& operation, const RetryPolicy& policy,
                 CancellableWaitingRegistry& registry);

}  // namespace tessel
