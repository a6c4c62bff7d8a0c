#include "tessel_client/cancellable_wait.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tessel {

namespace {
// About a century: far beyond any budget, far below where the clock's nanoseconds overflow.
constexpr int64_t kLongestPauseMs = int64_t{100} * 365 * 24 * 3600 * 1000;
}  // namespace

void CancellableWaitingRegistry::InsertCancellableWaiting(CancellableWaiting* w) {
  std::lock_guard lk(mu_);
  waits_.insert(w);
}

void CancellableWaitingRegistry::EraseCancellableWaiting(CancellableWaiting* w) {
  std::lock_guard lk(mu_);
  waits_.erase(w);
}

void CancellableWaitingRegistry::CancelAll() {
  std::lock_guard lk(mu_);
  for (CancellableWaiting* w : waits_) w->Cancel();
}

CancellableWaiting::CancellableWaiting(CancellableWaitingRegistry& registry, int64_t first_chunk_ms, int64_t budget_ms)
    : registry_(registry), chunk_(first_chunk_ms), remaining_(std::max<int64_t>(budget_ms, 0)) {
  registry_.InsertCancellableWaiting(this);
}

// Leaves the registry before the mutex and condition go, so CancelAll never touches them.
CancellableWaiting::~CancellableWaiting() { registry_.EraseCancellableWaiting(this); }

void CancellableWaiting::Cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_one();
}

bool CancellableWaiting::WaitChunk(int64_t minimum_ms) {
  std::unique_lock lk(mu_);
  if (cancelled_) return true;
  int64_t w = std::max(minimum_ms, chunk_);
  chunk_ = w;
  int64_t p = std::min(w, remaining_);
  if (p <= 0) return false;
  remaining_ -= p;
  // A server's huge Retry-After must neither wrap the next chunk nor the deadline.
  chunk_ = w > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : 2 * w;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(p, kLongestPauseMs));
  cv_.wait_until(lk, until, [&] { return cancelled_; });
  return cancelled_;
}

int64_t CancellableWaiting::RemainingMs() {
  std::lock_guard lk(mu_);
  return remaining_;
}

}  // namespace tessel
