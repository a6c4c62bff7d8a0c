#pragma once

#include <cstdint>

namespace Common {

// A recursive mutex for objects of static storage: it has no constructor, so zero-filled storage
// is an unlocked mutex before any static constructor has run, and it keeps working after its
// destructor. Uncontended, Lock and Unlock cost one atomic add each; the wait signal (a
// semaphore) is made on the first contention and, once the destructor has run, dropped again
// whenever nobody waits.
class StaticMutex {
 public:
  void Lock();
  void Unlock();
  ~StaticMutex();

  // Whether a wait signal exists now (for tests of its lifetime).
  bool HasWaitSignal() const;

  // No constructor: the implicit one is trivial, so an object of static storage is
  // zero-initialised before anything runs.
 private:
  void DropSignalIfUnused();

  int64_t holders_;    // Lock calls not yet matched by Unlock, waiters included (atomic)
  int64_t depth_;      // the owner's recursion depth (owner only)
  uint64_t owner_;     // owning thread, 0 when free (atomic)
  uint64_t signal_;    // 0, all ones while being replaced, or the wait-signal record (atomic)
  uint8_t destroyed_;  // set by the destructor (owner only)
};

}  // namespace Common
