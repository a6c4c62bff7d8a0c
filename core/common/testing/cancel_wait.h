#pragma once
// A wait as the process's cancel ends it, for tests and probe programs: what a request to a
// peer that never answers looks like.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/common/cancel.h"

namespace CommonTesting {

// Waits until a cancel of the process is requested (at once when one stands), at most `bound`;
// true when the cancel ended the wait.
inline bool WaitForCancel(std::chrono::milliseconds bound) {
  std::mutex lock;
  std::condition_variable woken;
  bool cancelled = false;
  const Common::Cancel::Hook hook([&] {
    std::lock_guard<std::mutex> held(lock);
    cancelled = true;
    woken.notify_all();
  });
  std::unique_lock<std::mutex> held(lock);
  return woken.wait_for(held, bound, [&] { return cancelled; });
}

}  // namespace CommonTesting
