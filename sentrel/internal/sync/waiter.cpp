/*
 * A notification is kept in a flag until a wait consumes it, so one sent before the wait is not
 * lost. Several merge into one, so the woken thread has to check its sources again.
 */
#include "sentrel/internal/sync/waiter.h"

#include <algorithm>

namespace sentrel::sync {

void Waiter::Notify() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void Waiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return fired_; });
  fired_ = false;
}

void Waiter::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
  fired_ = false;
}

void WaiterList::Remove(Waiter* w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

void WaiterList::NotifyAll() {
  for (Waiter* w : list_) w->Notify();
}

}  // namespace sentrel::sync
