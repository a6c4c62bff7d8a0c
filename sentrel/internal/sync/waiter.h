#pragma once
// The wake-up plumbing that lets one thread wait on several latches and channels at once
// (Select). Each selectable keeps the waiters parked on it and wakes them on every change.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace sentrel::sync {

class Waiter {
 public:
  void Notify();
  // Waits until notified or the deadline; clears the notification.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A small list of parked waiters; guarded by the owner's mutex.
class WaiterList {
 public:
  void Add(Waiter* w) { list_.push_back(w); }
  void Remove(Waiter* w);
  void NotifyAll();
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Waiter*> list_;
};

class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual bool Ready() const = 0;
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

}  // namespace sentrel::sync
