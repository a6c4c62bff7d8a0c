/*
 * Each case is a closure that tries its source and runs its callback on success. Wait tries them
 * once, then parks a single waiter on every source and tries again after each wake-up, until one
 * succeeds or the deadline passes.
 */
#include "sentrel/internal/sync/select.h"

namespace sentrel::sync {

Select& Select::OnClose(const Latch& l, std::function<void()> fn) {
  cases_.push_back(Case{next_++, &l, [&l, fn = std::move(fn)]() -> bool {
                          if (!l.Closed()) return false;
                          if (fn) fn();
                          return true;
                        }});
  return *this;
}

Select& Select::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  after_ = d;
  on_after_ = std::move(fn);
  // The time-out takes a number like the others: after OnClose (0) and Recv (1) it is 2.
  after_index_ = next_++;
  return *this;
}

int Select::Wait() {
  const auto deadline =
      after_ ? std::chrono::steady_clock::now() + *after_ : std::chrono::steady_clock::time_point::max();
  auto tryAll = [&]() -> int {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i].try_run()) return cases_[i].index;
    }
    return -1;
  };
  if (int i = tryAll(); i >= 0) return i;
  Waiter w;
  for (auto& c : cases_) c.src->AddWaiter(&w);
  int fired = -1;
  for (;;) {
    // Registered first, tried second: a change in between has notified the waiter.
    if ((fired = tryAll()) >= 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    w.WaitUntil(deadline);
  }
  // w lives on this stack frame, so no source may keep a pointer to it after the return.
  for (auto& c : cases_) c.src->RemoveWaiter(&w);
  if (fired >= 0) return fired;
  if (on_after_) on_after_();
  return after_index_;
}

}  // namespace sentrel::sync
