#pragma once
// Counts running tasks; Wait returns when the count is back to zero.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sentrel::sync {

class WaitGroup {
 public:
  // Adds n (may be negative); the count must never drop below zero.
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait() const;
  // True when the count reached zero in time.
  bool WaitFor(std::chrono::nanoseconds d) const;
  int Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace sentrel::sync
