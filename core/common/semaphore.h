#pragma once

#include <semaphore.h>

// A counting semaphore. Failures throw Common::Error: 20 on creation, 21 on a failing signal
// (the signals before it were delivered), 22 on a failing wait. An interrupted wait is resumed:
// the console installs signal handlers without automatic restart.
class Semaphore {
 public:
  explicit Semaphore(unsigned int initial_count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal(unsigned int count = 1);
  void Wait();

 private:
  sem_t semaphore_;
};
