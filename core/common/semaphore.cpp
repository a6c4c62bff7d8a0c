/*
 * Builds the semaphore on an unnamed POSIX one shared only among this process's threads; Signal
 * posts unit by unit, so a count of 3 can release three waits.
 */
#include "core/common/semaphore.h"

#include <cerrno>

#include "core/common/error.h"

Semaphore::Semaphore(unsigned int initial_count) {
  if (sem_init(&semaphore_, 0, initial_count) != 0) throw Common::Error(COMMON_LINE_TAG, 20);
}

Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::Signal(unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) {
    if (sem_post(&semaphore_) != 0) throw Common::Error(COMMON_LINE_TAG, 21);
  }
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    if (errno != EINTR) throw Common::Error(COMMON_LINE_TAG, 22);
  }
}
