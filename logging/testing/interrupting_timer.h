#pragma once

// A timer signal every 200 microseconds between Start and Stop, with a handler installed without
// SA_RESTART for the object's life: system calls of the threads that do not block the signal come
// back short or with EINTR.

#include <signal.h>
#include <sys/time.h>

#include <atomic>

namespace Logging::Testing {

class InterruptingTimer {
 public:
  InterruptingTimer() {
    alarms_.store(0);
    struct sigaction action {};
    action.sa_handler = [](int) { alarms_.fetch_add(1); };
    installed_ = ::sigaction(SIGALRM, &action, &saved_) == 0;
  }
  ~InterruptingTimer() {
    Stop();
    if (installed_) ::sigaction(SIGALRM, &saved_, nullptr);
  }
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;

  bool Installed() const { return installed_; }
  // Threads that must not be interrupted block the signal first (BlockInThisThread).
  void Start() {
    itimerval timer{{0, 200}, {0, 200}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  void Stop() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
  int Alarms() const { return alarms_.load(); }
  // For a thread that must not be interrupted, such as the reader of what is written.
  static void BlockInThisThread() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  }

 private:
  static inline std::atomic<int> alarms_{0};
  bool installed_ = false;
  struct sigaction saved_ {};
};

}  // namespace Logging::Testing
