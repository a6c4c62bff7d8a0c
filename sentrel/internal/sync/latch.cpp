/*
 * closed_ only goes from false to true; Close wakes blocked threads through the condition variable
 * and registered waiters through the list.
 */
#include "sentrel/internal/sync/latch.h"

namespace sentrel::sync {

bool Latch::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    // Done under the mutex: RemoveWaiter blocks until this ends, so a waiter cannot go away while
    // it is being notified.
    waiters_.NotifyAll();
  }
  cv_.notify_all();
  return true;
}

bool Latch::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Latch::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool Latch::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

bool Latch::Ready() const { return Closed(); }

void Latch::AddWaiter(Waiter* w) const {
  std::lock_guard lk(mu_);
  waiters_.Add(w);
  // Close notifies just once, so a waiter added after it is woken here.
  if (closed_) w->Notify();
}

void Latch::RemoveWaiter(Waiter* w) const {
  std::lock_guard lk(mu_);
  waiters_.Remove(w);
}

}  // namespace sentrel::sync
