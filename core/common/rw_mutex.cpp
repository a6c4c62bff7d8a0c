#include "core/common/rw_mutex.h"

#include <initializer_list>

#include "core/common/thread_id.h"

namespace Common {

RWMutex::RWMutex() = default;

RWMutex::~RWMutex() {
  for (ReaderRecord* list : {records_, spare_}) {
    while (list != nullptr) {
      ReaderRecord* next = list->next;
      delete list;
      list = next;
    }
  }
}

// Called with the guard held; returns with it held, also when the wait throws.
void RWMutex::Sleep() {
  ++sleepers_;
  Unlocker<Guard> unlocked(guard_);
  semaphore_.Wait();
}

void RWMutex::WakeSleepers() {
  if (sleepers_ > 0) {
    semaphore_.Signal(static_cast<unsigned int>(sleepers_));
    sleepers_ = 0;
  }
}

void RWMutex::LockForReading() {
  const uint64_t self = GetCurrentThreadId();
  Locker<Guard> locked(guard_);
  while (writer_ != 0 && writer_ != self) Sleep();
  ++readers_;
  ReaderRecord* record = spare_;
  if (record != nullptr)
    spare_ = record->next;
  else
    record = new ReaderRecord;
  record->thread = self;
  record->next = records_;
  records_ = record;
}

void RWMutex::UnlockAfterReading() {
  const uint64_t self = GetCurrentThreadId();
  Locker<Guard> locked(guard_);
  for (ReaderRecord** link = &records_; *link != nullptr; link = &(*link)->next) {
    if ((*link)->thread == self) {
      ReaderRecord* record = *link;
      *link = record->next;
      record->next = spare_;
      spare_ = record;
      break;
    }
  }
  WakeSleepers();
  --readers_;
}

void RWMutex::LockForWriting() {
  const uint64_t self = GetCurrentThreadId();
  Locker<Guard> locked(guard_);
  for (;;) {
    if (writer_ == self) {
      ++write_depth_;
      return;
    }
    if (writer_ == 0) {
      const ReaderRecord* other = records_;
      while (other != nullptr && other->thread == self) other = other->next;
      if (other == nullptr) {
        // Every read lock (possibly none) is the caller's own: it upgrades and keeps them.
        writer_ = self;
        write_depth_ = 1;
        return;
      }
      if (readers_ == 0) {
        // Records of other threads with no read lock held: their locks were released by
        // threads other than the ones that took them. Discard them instead of waiting forever.
        writer_ = self;
        write_depth_ = 1;
        while (records_ != nullptr) {
          ReaderRecord* record = records_;
          records_ = record->next;
          record->next = spare_;
          spare_ = record;
        }
        return;
      }
    }
    Sleep();
  }
}

void RWMutex::UnlockAfterWriting() {
  if (write_depth_-- > 1) return;
  Locker<Guard> locked(guard_);
  writer_ = 0;
  WakeSleepers();
}

}  // namespace Common
