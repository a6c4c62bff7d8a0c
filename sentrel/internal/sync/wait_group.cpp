/*
 * A counter under a mutex: waiters sleep until it is zero, and a group that never had a task
 * counts as finished at once.
 */
#include "sentrel/internal/sync/wait_group.h"

#include <cstdlib>
#include <stdexcept>

namespace sentrel::sync {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) throw std::logic_error("negative wait group counter");
  // Notified with the mutex held, so a waiter cannot return while cv_ is still in use here.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace sentrel::sync
