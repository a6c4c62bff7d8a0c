#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/common/mutex.h"
#include "core/common/semaphore.h"

namespace Common {

// A reader/writer lock whose writer may re-enter and also read, and whose sole reader may
// upgrade to writing. A waiting writer does not hold back new readers. Waiting threads park on
// one semaphore and are all woken (once per sleeper) by every release that concerns them, then
// test again.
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
  // The whole lock state in one word, so that a read lock or release is one atomic operation on
  // one cache line, as with the platform's reader/writer lock:
  //   bit 63      a writer holds the lock
  //   bits 32-62  read locks recorded against the thread that took them
  //   bits 0-31   read locks held, offset by 2^31 (a release by a thread that took none can
  //               take the count below zero)
  // Each thread keeps how many of the recorded read locks are its own (see rw_mutex.cpp), which
  // decides whether it may upgrade.
  static constexpr uint64_t kWriterBit = uint64_t{1} << 63;
  static constexpr uint64_t kOneRecord = uint64_t{1} << 32;
  static constexpr uint64_t kOneReader = 1;
  static constexpr uint64_t kReaderBias = uint64_t{1} << 31;

  int64_t& OwnRecordsSlot();
  int64_t OwnRecords() const;
  void LockForReadingSlow();
  void WakeSleepers();  // with the guard held
  void Sleep();         // with the guard held; returns with it held

  alignas(64) std::atomic<uint64_t> state_{kReaderBias};
  // The rest on a line of its own: every read lock and release reads the stamp and the sleepers,
  // and only writers and sleepers change them, so that they stay in each reader's cache while
  // the state's line moves between the readers' cores.
  // Names this lock's generation of records in the threads' own counts; replaced when stale
  // records are discarded, which drops every thread's count at once.
  alignas(64) std::atomic<uint64_t> stamp_;
  std::atomic<uint64_t> writer_{0};
  int64_t write_depth_ = 0;           // the writer's alone
  std::atomic<int64_t> sleepers_{0};  // changed under the guard, read by releases without it
  Semaphore semaphore_{0};
  // Never taken twice by one thread, so a plain mutex.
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
  Guard guard_;  // orders writers, sleepers and the waking of sleepers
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
