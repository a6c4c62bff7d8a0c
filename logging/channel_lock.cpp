/*
 * A reader-writer lock that a thread may take again while holding it, on either side. Readers
 * count themselves in one of several slots and touch the mutex only when a writer is pending. A
 * writer announces itself in writersPending_, takes held_ under the mutex, then waits until the
 * slots show no reader but itself. Depths are kept for both sides, so nested calls leave the
 * shared counters alone.
 */
#include "logging/channel_lock.h"

#include <cstdlib>

namespace Logging {

namespace {

std::atomic<std::uint64_t> g_nextThread{1};
constexpr int kStates = 8;

}  // namespace

struct ChannelLock::ThreadState {
  const ChannelLock* lock = nullptr;
  int readDepth = 0;
  bool counted = false;  // this thread's read side is in its slot
};

struct ChannelLock::ThreadStates {
  std::uint64_t id = 0;  // given at the thread's first use of any lock; never 0 after
  // A handful of locks per thread at most; a state with depth 0 may be taken over.
  ThreadState states[kStates];
};

constinit thread_local ChannelLock::ThreadStates ChannelLock::storage_{};
constinit __attribute__((tls_model("initial-exec"))) thread_local ChannelLock::ThreadStates* ChannelLock::current_ =
    nullptr;

__attribute__((noinline)) ChannelLock::ThreadStates& ChannelLock::CurrentFirst() {
  ThreadStates& current = storage_;
  // Ids need only be unique, so relaxed order is enough; they start at 1 because 0 in writer_
  // means no writer.
  if (current.id == 0) current.id = g_nextThread.fetch_add(1, std::memory_order_relaxed);
  current_ = &current;
  return current;
}

inline ChannelLock::ThreadStates& ChannelLock::Current() {
  if (ThreadStates* current = current_; current != nullptr) return *current;
  return CurrentFirst();
}

ChannelLock::ThreadState& ChannelLock::State(ThreadStates& current) {
  ThreadState* free = nullptr;
  for (auto& state : current.states) {
    // An entry keeps its lock pointer after release, so a match must win over a free entry, or one
    // lock would get two depths.
    if (state.lock == this) return state;
    if (free == nullptr && state.readDepth == 0 && !state.counted) free = &state;
  }
  // More locks held at once by one thread than there are states: no such caller exists.
  if (free == nullptr) std::abort();
  free->lock = this;
  free->readDepth = 0;
  free->counted = false;
  return *free;
}

// Relaxed is enough: a thread can find its own id here only if it stored it itself.
bool ChannelLock::IsWriter() const { return writer_.load(std::memory_order_relaxed) == Current().id; }

int ChannelLock::ReadersBesides(int own) const {
  int total = 0;
  for (const auto& slot : slots_) total += slot.readers.load(std::memory_order_seq_cst);
  return total - own;
}

void ChannelLock::LockForReading() {
  ThreadStates& current = Current();
  ThreadState& state = State(current);
  // A nested read must not wait for a pending writer, which is itself waiting for this thread's
  // first read to end.
  if (state.readDepth > 0 || writer_.load(std::memory_order_relaxed) == current.id) {
    ++state.readDepth;
    return;
  }
  Slot& slot = slots_[current.id % kSlots];
  for (;;) {
    // Readers count first and then look for writers; writers announce first and then count
    // readers. Under seq_cst at least one side sees the other.
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writersPending_.load(std::memory_order_seq_cst) == 0) break;
    slot.readers.fetch_sub(1, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> guard(mutex_);
    // A writer may have seen the count just withdrawn, so it must count again.
    changed_.notify_all();
    changed_.wait(guard, [this] { return writersPending_.load() == 0; });
  }
  state.readDepth = 1;
  state.counted = true;
}

void ChannelLock::UnlockAfterReading() {
  ThreadStates& current = Current();
  ThreadState& state = State(current);
  if (state.readDepth == 0) return;
  // A read taken inside a write was never counted, so its slot stays untouched.
  if (--state.readDepth > 0 || !state.counted) return;
  state.counted = false;
  slots_[current.id % kSlots].readers.fetch_sub(1, std::memory_order_seq_cst);
  if (writersPending_.load(std::memory_order_seq_cst) != 0) {
    // Holding the mutex keeps this wake-up from falling between a writer's count and its sleep.
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
  }
}

void ChannelLock::LockForWriting() {
  if (IsWriter()) {
    ++writeDepth_;
    return;
  }
  ThreadStates& current = Current();
  ThreadState& state = State(current);
  std::unique_lock<std::mutex> guard(mutex_);
  writersPending_.fetch_add(1, std::memory_order_seq_cst);
  changed_.wait(guard, [this] { return !held_; });
  held_ = true;
  // Without this allowance a thread that writes while holding a read would wait for itself.
  const int own = state.counted ? 1 : 0;
  changed_.wait(guard, [&] { return ReadersBesides(own) == 0; });
  writer_.store(current.id, std::memory_order_relaxed);
  writeDepth_ = 1;
  // Moves once here and once in the outermost unlock; nested writes do not change it.
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

void ChannelLock::UnlockAfterWriting() {
  if (!IsWriter()) return;
  if (--writeDepth_ > 0) return;
  ThreadStates& current = Current();
  ThreadState& state = State(current);
  if (state.readDepth > 0 && !state.counted) {
    // Read locks taken while writing stay held: count them before another writer looks.
    slots_[current.id % kSlots].readers.fetch_add(1, std::memory_order_seq_cst);
    state.counted = true;
  }
  changes_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> guard(mutex_);
  writer_.store(0, std::memory_order_relaxed);
  held_ = false;
  writersPending_.fetch_sub(1, std::memory_order_seq_cst);
  changed_.notify_all();
}

}  // namespace Logging
