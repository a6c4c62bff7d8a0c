#pragma once
// The retry budget a request carries. The transfer never reads it; the retry engine does.

#include <cstdint>

struct jex_error_t;

namespace tessel {

// Decides on one more attempt from the failure, the milliseconds spent so far and the user
// pointer; non-zero retries.
using RetryPredicate = uint8_t (*)(const jex_error_t* error, int64_t elapsed_ms, void* user);

struct RetryPolicy {
  int64_t durationMs = 0;  // 0: none of its own (a request then takes the library default)
  RetryPredicate predicate = nullptr;
  void* user = nullptr;
};

}  // namespace tessel
