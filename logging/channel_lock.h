#pragma once

// The reader/writer lock of the channel table. Deliveries from every thread take the read side
// for each event, so readers announce themselves in per-thread-group slots of their own cache
// line instead of one shared counter. A writer may re-enter and take the read side; a thread
// that is the only reader may upgrade to writing.
// Not Common::RWMutex: that one takes its guard mutex twice per read and lets new readers pass a
// waiting writer, which starves a tune behind the delivery of every logging thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Logging {

class ChannelLock {
 public:
  ChannelLock() = default;
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

  void LockForReading();
  void UnlockAfterReading();
  void LockForWriting();
  void UnlockAfterWriting();
  bool IsWriter() const;
  // Grows whenever the write side is taken or released: what readers saw may have changed.
  std::uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // The count itself, for a per-thread answer that compares against it without the lock object.
  const std::atomic<std::uint64_t>& ChangeCounter() const { return changes_; }
  // For what changes under the read side (a channel's level or property): grows the same count.
  void NoteChange() { changes_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };
  static constexpr int kSlots = 32;

  struct ThreadState;
  struct ThreadStates;
  // The calling thread's states and identity, reached through one word of the static TLS.
  static ThreadStates& Current();
  static ThreadStates& CurrentFirst();
  // Constant-initialised and trivially destroyed: usable up to the thread's very end, also from
  // other thread-exit destructors. In the shared library the general model looks it up through
  // a call; the pointer to it sits in the static TLS reserve and is read with one load.
  static thread_local ThreadStates storage_;
  static __attribute__((tls_model("initial-exec"))) thread_local ThreadStates* current_;
  ThreadState& State(ThreadStates& current);
  int ReadersBesides(int own) const;

  Slot slots_[kSlots];
  std::atomic<int> writersPending_{0};
  std::atomic<std::uint64_t> writer_{0};
  std::atomic<std::uint64_t> changes_{0};
  int writeDepth_ = 0;  // touched by the writer only
  bool held_ = false;   // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
};

class ReadLocker {
 public:
  explicit ReadLocker(ChannelLock& lock) : lock_(lock) { lock_.LockForReading(); }
  ~ReadLocker() { lock_.UnlockAfterReading(); }
  ReadLocker(const ReadLocker&) = delete;
  ReadLocker& operator=(const ReadLocker&) = delete;

 private:
  ChannelLock& lock_;
};

class WriteLocker {
 public:
  explicit WriteLocker(ChannelLock& lock) : lock_(lock) { lock_.LockForWriting(); }
  ~WriteLocker() { lock_.UnlockAfterWriting(); }
  WriteLocker(const WriteLocker&) = delete;
  WriteLocker& operator=(const WriteLocker&) = delete;

 private:
  ChannelLock& lock_;
};

}  // namespace Logging
