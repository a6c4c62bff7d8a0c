#pragma once
// The sleeps of the retry engine: each retried operation has one schedule whose waits double
// within a budget, and every schedule of a client can be cancelled at once.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tessel {

class CancellableWaiting;

class CancellableWaitingRegistry {
 public:
  void InsertCancellableWaiting(CancellableWaiting* w);
  void EraseCancellableWaiting(CancellableWaiting* w);
  // Every live wait ends at once and stays cancelled.
  void CancelAll();

 private:
  std::mutex mu_;
  std::set<CancellableWaiting*> waits_;
};

class CancellableWaiting {
 public:
  CancellableWaiting(CancellableWaitingRegistry& registry, int64_t first_chunk_ms, int64_t budget_ms);
  ~CancellableWaiting();
  CancellableWaiting(const CancellableWaiting&) = delete;
  CancellableWaiting& operator=(const CancellableWaiting&) = delete;

  // Waits the larger of the minimum and the chunk, cut to the budget left; true when the
  // schedule was cancelled. With the budget spent it gives false at once.
  [[nodiscard]] bool WaitChunk(int64_t minimum_ms);
  // The pause time still allowed; 0 once the budget is spent.
  int64_t RemainingMs();

 private:
  friend class CancellableWaitingRegistry;
  void Cancel();

  CancellableWaitingRegistry& registry_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  int64_t chunk_;
  int64_t remaining_;
};

}  // namespace tessel
