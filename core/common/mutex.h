#pragma once

#include <pthread.h>

// A recursive mutex. No operation reports failure; the platform's results are ignored.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  int Lock();
  int Unlock();
  bool TryLock();  // true when the mutex was taken

 private:
  pthread_mutex_t mutex_;
};

namespace Common {

// Holds a lock for a scope. A guard whose pointer was detached releases nothing.
template <class M>
class Locker {
 public:
  explicit Locker(M& lock) : lock_(&lock) { lock_->Lock(); }
  explicit Locker(M* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~Locker() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // Stops the guard from releasing the lock; the caller takes it over.
  M* Detach() {
    M* lock = lock_;
    lock_ = nullptr;
    return lock;
  }

 private:
  M* lock_;
};

// Releases a held lock for a scope and takes it again at the end.
template <class M>
class Unlocker {
 public:
  explicit Unlocker(M& lock) : lock_(&lock) { lock_->Unlock(); }
  ~Unlocker() {
    if (lock_ != nullptr) lock_->Lock();
  }
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;

 private:
  M* lock_;
};

}  // namespace Common
