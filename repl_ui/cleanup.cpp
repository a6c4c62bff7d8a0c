#include "repl_ui/cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "repl_ui/console_io.h"

namespace ReplUi::Cleanup {

struct SignalCallbackGuard::Entry {
  std::function<bool(int)> callback;
  bool removed = false;
  bool running = false;
  std::thread::id runner;
};

namespace {

// Never destroyed: the callback thread is detached and may still run while the process exits.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<SignalCallbackGuard::Entry>> entries;  // oldest first
  unsigned long handled = 0;                                         // guarded by mutex
};

State& GetState() {
  static State* state = new State;
  return *state;
}

std::atomic<bool> s_Installed{false};
std::atomic<unsigned long> s_Raised{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);
int s_CallbackPipe[2] = {-1, -1};  // signal numbers, read by the callback thread
std::atomic<int> s_WakeRead{-1};
int s_WakeWrite = -1;

void PosixSignalHandler(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  s_Raised.fetch_add(1);
  if (::write(s_CallbackPipe[1], &number, 1) != 1) {
    s_Raised.fetch_sub(1);  // the pipe is full: this one is lost for the callbacks as well
  }
  const char wake = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(s_WakeWrite, &wake, 1);  // full already wakes
  errno = saved;
}

void CallbackThread() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t got = ::read(s_CallbackPipe[0], &number, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;  // the pipe never closes while the process runs
    InvokeCallbacks(number);
    State& state = GetState();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      ++state.handled;
    }
    state.changed.notify_all();
  }
}

bool MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Writes happen in the handler, which must never block.
  return ::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0;
}

}  // namespace

void InitializeSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    GetState();
    int wake[2];
    if (!MakePipe(s_CallbackPipe) || !MakePipe(wake)) return;  // signals keep their defaults
    ::fcntl(wake[0], F_SETFL, O_NONBLOCK);
    s_WakeWrite = wake[1];
    s_WakeRead.store(wake[0]);
    // The thread keeps both signals blocked, so that it never takes one itself.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    std::thread(CallbackThread).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    struct sigaction action {};
    action.sa_handler = PosixSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read at the prompt must come back
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    s_Installed.store(true);
  });
}

void InvokeCallbacks(int signal) {
  State& state = GetState();
  std::unique_lock<std::mutex> lock(state.mutex);
  // The callbacks registered at this moment, newest first; one removed meanwhile is skipped.
  const std::vector<std::shared_ptr<SignalCallbackGuard::Entry>> snapshot(state.entries.rbegin(), state.entries.rend());
  for (const auto& entry : snapshot) {
    if (entry->removed) continue;
    entry->running = true;
    entry->runner = std::this_thread::get_id();
    lock.unlock();
    bool handled = false;
    try {
      handled = entry->callback(signal);
    } catch (...) {
      handled = false;  // a failing callback must not take the signal path down with it
    }
    lock.lock();
    entry->running = false;
    state.changed.notify_all();
    if (handled) break;
  }
}

unsigned long SignalCount() { return s_Raised.load(); }

bool WaitForPendingSignals(std::chrono::milliseconds timeout) {
  const unsigned long target = s_Raised.load();
  State& state = GetState();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.changed.wait_for(lock, timeout, [&] { return state.handled >= target; });
}

int SignalWakeDescriptor() { return s_WakeRead.load(); }

SignalCallbackGuard::SignalCallbackGuard(std::function<bool(int)> callback) : entry_(std::make_shared<Entry>()) {
  entry_->callback = std::move(callback);
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.entries.push_back(entry_);
}

SignalCallbackGuard::~SignalCallbackGuard() {
  State& state = GetState();
  std::unique_lock<std::mutex> lock(state.mutex);
  entry_->removed = true;
  std::erase(state.entries, entry_);
  // A callback that ends its own guard would wait for itself.
  state.changed.wait(lock, [&] { return !entry_->running || entry_->runner == std::this_thread::get_id(); });
}

TerminalEchoGuard::TerminalEchoGuard(bool echo) {
  const int input = ConsoleIo::InputDescriptor();
  if (::isatty(input) != 1 || ::tcgetattr(input, &saved_) != 0) return;
  if (echo) {
    restore_ = true;
    return;
  }
  struct termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(input, TCSANOW, &quiet) == 0) restore_ = true;
}

TerminalEchoGuard::~TerminalEchoGuard() {
  if (restore_) ::tcsetattr(ConsoleIo::InputDescriptor(), TCSANOW, &saved_);
}

}  // namespace ReplUi::Cleanup
