/*
 * Wraps a pthread mutex made recursive through its attributes: the owning thread may lock again,
 * and other threads get in after as many unlocks as locks.
 */
#include "core/common/mutex.h"

Mutex::Mutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

int Mutex::Lock() { return pthread_mutex_lock(&mutex_); }

int Mutex::Unlock() { return pthread_mutex_unlock(&mutex_); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
