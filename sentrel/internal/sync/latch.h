#pragma once
// A close-once stop signal: many waiters, one Close, and every waiter (present or future)
// sees it. It is the `exit` that ends every module loop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "sentrel/internal/sync/waiter.h"

namespace sentrel::sync {

class Latch : public Selectable {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Closes the latch; true for the call that closed it, false when it was closed already.
  bool Close();
  bool Closed() const;
  // Blocks until closed.
  void Wait() const;
  // Blocks until closed or the time has passed; true when closed.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Selectable: ready once closed.
  bool Ready() const override;
  void AddWaiter(Waiter* w) const override;
  void RemoveWaiter(Waiter* w) const override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable WaiterList waiters_;
  bool closed_ = false;
};

}  // namespace sentrel::sync
