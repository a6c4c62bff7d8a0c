#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/common/mutex.h"
#include "core/common/semaphore.h"

namespace Common {

// A reader/writer lock whose writer may re-enter and also read, and whose sole reader may
// upgrade to writing. A waiting writer does not hold back new readers. Waiting threads park on
// one semaphore and are all woken (once per sleeper) by every release, then test again.
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Waits only while another thread writes.
  void LockForReading();
  // Releases one read lock of the calling thread.
  void UnlockAfterReading();
  // Re-entrant; granted when no other thread holds a read lock.
  void LockForWriting();
  void UnlockAfterWriting();

 private:
  // A cache line each: records move between threads through the spare list.
  struct alignas(64) ReaderRecord {
    ReaderRecord* next;
    uint64_t thread;
  };
  void WakeSleepers();
  void Sleep();

  int64_t write_depth_ = 0;
  int64_t readers_ = 0;
  int64_t sleepers_ = 0;
  uint64_t writer_ = 0;
  ReaderRecord* records_ = nullptr;  // one per read lock held, newest first
  ReaderRecord* spare_ = nullptr;    // kept for reuse
  Semaphore semaphore_{0};
  // Never taken twice by one thread, so a plain mutex: cheaper than the recursive Mutex on this
  // lock's hot path, where every read lock takes it twice.
  class Guard {
   public:
    Guard() { pthread_mutex_init(&mutex_, nullptr); }
    ~Guard() { pthread_mutex_destroy(&mutex_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void Lock() { pthread_mutex_lock(&mutex_); }
    void Unlock() { pthread_mutex_unlock(&mutex_); }

   private:
    pthread_mutex_t mutex_;
  };
  Guard guard_;  // protects every field above; the writer alone lowers its depth without it
};

// Holds the writing side of an RWMutex for a scope; a guard whose pointer is null releases
// nothing.
class MutexWriteLock {
 public:
  explicit MutexWriteLock(RWMutex* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->LockForWriting();
  }
  explicit MutexWriteLock(RWMutex& lock) : MutexWriteLock(&lock) {}
  ~MutexWriteLock() {
    if (lock_ != nullptr) lock_->UnlockAfterWriting();
  }
  MutexWriteLock(const MutexWriteLock&) = delete;
  MutexWriteLock& operator=(const MutexWriteLock&) = delete;

 private:
  RWMutex* lock_;
};

}  // namespace Common
