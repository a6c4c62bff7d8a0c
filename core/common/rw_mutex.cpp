#include "core/common/rw_mutex.h"

#include <type_traits>
#include <vector>

#include "core/common/thread_id.h"

namespace Common {

namespace {

// Every lock generation gets a stamp never used before, so a count left behind by a destroyed
// lock (or by discarded records) never matches a later lock at the same address.
std::atomic<uint64_t> next_stamp{1};
uint64_t NewStamp() { return next_stamp.fetch_add(1, std::memory_order_relaxed); }

// The calling thread's read locks per lock generation; entries whose count falls to zero are
// removed, so the list holds only the locks the thread reads right now. Trivially destructible,
// so that locks still work while a thread's or the process's destructors run (static objects
// are destroyed after the main thread's thread-local ones); the rare entries beyond the inline
// ones live on the heap only while they are in use.
struct OwnCount {
  uint64_t stamp;
  int64_t count;
};
struct OwnCounts {
  static constexpr uint32_t kInline = 16;
  OwnCount inline_counts[kInline];
  uint32_t size;
  std::vector<OwnCount>* more;

  int64_t* Find(uint64_t stamp) {
    for (uint32_t i = size; i-- > 0;)
      if (inline_counts[i].stamp == stamp) return &inline_counts[i].count;
    if (more != nullptr)
      for (OwnCount& own : *more)
        if (own.stamp == stamp) return &own.count;
    return nullptr;
  }
  int64_t& Add(uint64_t stamp) {
    if (size < kInline) {
      inline_counts[size] = OwnCount{stamp, 0};
      return inline_counts[size++].count;
    }
    if (more == nullptr) more = new std::vector<OwnCount>();
    return more->emplace_back(OwnCount{stamp, 0}).count;
  }
  // Drops the entry whose count is at `count` (from Find).
  void Remove(int64_t* count) {
    for (uint32_t i = 0; i < size; ++i) {
      if (&inline_counts[i].count == count) {
        inline_counts[i] = inline_counts[--size];
        return;
      }
    }
    for (auto it = more->begin(); it != more->end(); ++it) {
      if (&it->count == count) {
        more->erase(it);
        break;
      }
    }
    if (more->empty()) {
      delete more;
      more = nullptr;
    }
  }
};
static_assert(std::is_trivially_destructible_v<OwnCounts>);
thread_local OwnCounts own_counts{};

int64_t Readers(uint64_t state) { return static_cast<int64_t>(state & 0xFFFFFFFFu) - (int64_t{1} << 31); }
int64_t Records(uint64_t state) { return static_cast<int64_t>((state >> 32) & 0x7FFFFFFFu); }

}  // namespace

RWMutex::RWMutex() : stamp_(NewStamp()) {}

RWMutex::~RWMutex() = default;

// The calling thread's count of read locks recorded in this lock's current generation; a slot
// is made for it on first use.
int64_t& RWMutex::OwnRecordsSlot() {
  const uint64_t stamp = stamp_.load(std::memory_order_acquire);
  if (int64_t* count = own_counts.Find(stamp)) return *count;
  return own_counts.Add(stamp);
}

int64_t RWMutex::OwnRecords() const {
  const int64_t* count = own_counts.Find(stamp_.load(std::memory_order_acquire));
  return count != nullptr ? *count : 0;
}

void RWMutex::Sleep() {
  Unlocker<Guard> unlocked(guard_);
  semaphore_.Wait();
}

void RWMutex::WakeSleepers() {
  const int64_t sleepers = sleepers_.load();
  if (sleepers > 0) {
    semaphore_.Signal(static_cast<unsigned int>(sleepers));
    sleepers_.store(0);
  }
}

void RWMutex::LockForReading() {
  const uint64_t before = state_.fetch_add(kOneRecord | kOneReader);
  if ((before & kWriterBit) != 0 && writer_.load(std::memory_order_relaxed) != GetCurrentThreadId())
    return LockForReadingSlow();
  ++OwnRecordsSlot();
}

// Another thread writes: take back the step, park until the writer leaves, and try again.
void RWMutex::LockForReadingSlow() {
  const uint64_t self = GetCurrentThreadId();
  for (;;) {
    state_.fetch_sub(kOneRecord | kOneReader);
    Locker<Guard> locked(guard_);
    // A writer that looked at the state while it held the step may be parked on it.
    WakeSleepers();
    for (;;) {
      // Counted before the look, so that the writer's release (under the guard) wakes us.
      sleepers_.fetch_add(1);
      if ((state_.load() & kWriterBit) == 0 || writer_.load(std::memory_order_relaxed) == self) {
        sleepers_.fetch_sub(1);  // nobody woke us in between: that needs the guard
        break;
      }
      Sleep();
    }
    const uint64_t before = state_.fetch_add(kOneRecord | kOneReader);
    if ((before & kWriterBit) == 0 || writer_.load(std::memory_order_relaxed) == self) {
      ++OwnRecordsSlot();
      return;
    }
  }
}

void RWMutex::UnlockAfterReading() {
  int64_t* count = own_counts.Find(stamp_.load(std::memory_order_acquire));
  const bool own = count != nullptr;
  if (own && --*count == 0) own_counts.Remove(count);
  // A compare-and-swap rather than a subtraction: a record is given back only while one is
  // there, so that a release racing with a writer that discards stale records cannot take the
  // record count through zero into the writer bit. The first swap guesses the state of a lone
  // reader rather than loading it: a failed swap still takes the line for writing and gives the
  // state, so that a release among other readers moves the line once, not twice (a load, then
  // the swap).
  uint64_t state = kReaderBias | kOneRecord | kOneReader;
  for (;;) {
    const uint64_t step = own && Records(state) > 0 ? (kOneRecord | kOneReader) : kOneReader;
    if (state_.compare_exchange_weak(state, state - step)) break;
  }
  // Pairs with the sleeper's count-then-look: either it sees this release or this sees it.
  if (sleepers_.load() > 0) {
    Locker<Guard> locked(guard_);
    WakeSleepers();
  }
}

void RWMutex::LockForWriting() {
  const uint64_t self = GetCurrentThreadId();
  if (writer_.load(std::memory_order_relaxed) == self) {
    ++write_depth_;
    return;
  }
  Locker<Guard> locked(guard_);
  bool counted = false;
  for (;;) {
    uint64_t state = state_.load();
    if ((state & kWriterBit) == 0) {
      if (Records(state) == OwnRecords()) {
        // Every recorded read lock (possibly none) is the caller's own: it upgrades and keeps
        // them.
        if (!state_.compare_exchange_strong(state, state | kWriterBit)) continue;
        break;
      }
      if (Readers(state) == 0) {
        // Records of other threads with no read lock held: their locks were released by
        // threads other than the ones that took them. Discard them instead of waiting forever.
        if (!state_.compare_exchange_strong(state, kWriterBit | (state & 0xFFFFFFFFu))) continue;
        stamp_.store(NewStamp(), std::memory_order_release);
        break;
      }
    }
    if (!counted) {
      // Counted before looking again, so that a read release in between wakes us.
      sleepers_.fetch_add(1);
      counted = true;
      continue;
    }
    counted = false;
    Sleep();
  }
  if (counted) sleepers_.fetch_sub(1);
  writer_.store(self, std::memory_order_relaxed);
  write_depth_ = 1;
}

void RWMutex::UnlockAfterWriting() {
  if (write_depth_-- > 1) return;
  Locker<Guard> locked(guard_);
  writer_.store(0, std::memory_order_relaxed);
  state_.fetch_and(~kWriterBit);
  WakeSleepers();
}

}  // namespace Common
