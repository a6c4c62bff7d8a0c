#pragma once
// A bounded pool of libcurl easy handles, reused most recently returned first so that a
// keep-alive connection to the agent serves many requests.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace tessel {

class CurlHandlesPool {
 public:
  using Handle = std::shared_ptr<CURL>;

  explicit CurlHandlesPool(uint16_t limit);
  ~CurlHandlesPool();
  CurlHandlesPool(const CurlHandlesPool&) = delete;
  CurlHandlesPool& operator=(const CurlHandlesPool&) = delete;

  // Blocks while the limit is reached or an abort is draining.
  Handle BorrowHandle();
  // Without reuse the handle is dropped and cleaned up.
  void PutHandleBack(const Handle& handle, bool reuse);
  // Every transfer on a handle in use now stops at its next progress call; borrowers wait
  // until all of those handles are back.
  void AbortRunningRequests();
  bool AbortPending() const;

  size_t InUse() const;
  size_t Idle() const;

 private:
  std::list<Handle> idle_;
  std::list<Handle> inUse_;
  uint16_t limit_;
  mutable std::mutex mu_;
  // One condition for both reasons a borrower waits, so every wake-up re-checks both.
  std::condition_variable changed_;
  // Changed under the mutex; read without it by every progress call of every transfer.
  std::atomic<uint64_t> aborts_{0};
};

}  // namespace tessel
