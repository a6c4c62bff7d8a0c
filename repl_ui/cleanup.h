#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>

// Interrupt and termination signals turned into calls of registered callbacks, and the terminal
// echo restored on every way out of a prompt.
namespace ReplUi::Cleanup {

// Installs the handler for SIGINT and SIGTERM once per process, without automatic restart of
// interrupted system calls, and starts the thread that runs the callbacks. The handler itself
// only counts the signal and writes to pipes; the callbacks run on that thread, newest first,
// until one returns true.
void InitializeSignalHandlers();

// Runs the callbacks for a signal as the callback thread does, on the calling thread.
void InvokeCallbacks(int signal);

// Signals raised since the handlers were installed. A reader takes it before it waits, so that
// it can tell a signal raised during its wait from one already dealt with.
unsigned long SignalCount();
// Waits until the callbacks of every signal counted by SignalCount() at the call have run, or
// the timeout passed; true when they have.
bool WaitForPendingSignals(std::chrono::milliseconds timeout);
// A descriptor that becomes readable whenever a signal is raised (-1 before the handlers are
// installed). Readers may drain it; they decide with SignalCount() whether a signal is new.
int SignalWakeDescriptor();

// Registers its callback for its lifetime. The destructor removes exactly its own entry and
// waits while the callback is running on another thread; afterwards the callback is never called.
class SignalCallbackGuard {
 public:
  explicit SignalCallbackGuard(std::function<bool(int)> callback);
  ~SignalCallbackGuard();
  SignalCallbackGuard(const SignalCallbackGuard&) = delete;
  SignalCallbackGuard& operator=(const SignalCallbackGuard&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Echo off (echo false) for its lifetime when standard input is a terminal; the saved
// attributes are put back by the destructor.
class TerminalEchoGuard {
 public:
  explicit TerminalEchoGuard(bool echo);
  ~TerminalEchoGuard();
  TerminalEchoGuard(const TerminalEchoGuard&) = delete;
  TerminalEchoGuard& operator=(const TerminalEchoGuard&) = delete;

 private:
  bool restore_ = false;
  struct termios saved_ {};
};

}  // namespace ReplUi::Cleanup
