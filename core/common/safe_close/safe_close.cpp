#include "core/common/safe_close/safe_close.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum Mode : int { kUnknown = -1, kIgnore = 0, kAbort = 1, kBreak = 2 };

// Constant-initialised, so they hold their values before any static constructor runs: a close
// made while other libraries are being constructed still finds the right mode and function.
std::atomic<int> eh_mode{kUnknown};
std::atomic<bool> DoNotCheckErrorsOnClose{false};

using CloseFn = int (*)(int);
using FCloseFn = int (*)(FILE*);
std::atomic<CloseFn> CloseHandle{nullptr};
std::atomic<FCloseFn> FCloseHandle{nullptr};

int ReadMode() {
  const char* value = std::getenv("ZENTRIK_SAFE_CLOSE");
  if (value == nullptr) return kAbort;
  if (std::strstr(value, "break") != nullptr) return kBreak;
  if (std::strstr(value, "abort") != nullptr) return kAbort;
  return kIgnore;
}

int CurrentMode() {
  int mode = eh_mode.load(std::memory_order_acquire);
  if (mode == kUnknown) {
    mode = ReadMode();
    eh_mode.store(mode, std::memory_order_release);
  }
  return mode;
}

// The mode is decided at start-up; a later change of the environment does not move it.
[[maybe_unused]] const int decided_at_start = CurrentMode();

void handle_error() {
  const int saved = errno;
  switch (CurrentMode()) {
    case kBreak:
      raise(SIGTRAP);  // a debugger stops here; resumed, the caller gets the failure
      break;
    case kAbort:
      abort();
    default:
      break;
  }
  errno = saved;
}

// Two threads may resolve at once; both store the same address.
template <typename Fn>
Fn Resolve(std::atomic<Fn>& handle, const char* name) {
  Fn fn = handle.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) {
      // Without the real function the process cannot go on.
      handle_error();
      abort();
    }
    handle.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

extern "C" int close(int fd) {
  // Called exactly once: on Linux the descriptor is released even when close reports EINTR, and
  // a second close could hit a descriptor another thread has opened since.
  const int result = Resolve(CloseHandle, "close")(fd);
  if (result == 0 || DoNotCheckErrorsOnClose.load(std::memory_order_relaxed)) return result;
  // Only a descriptor that is not open is a programming error; EINTR and EIO are not.
  if (errno == EBADF) handle_error();
  return result;
}

extern "C" int fclose(FILE* stream) {
  if (stream == nullptr) {
    if (!DoNotCheckErrorsOnClose.load(std::memory_order_relaxed)) handle_error();
    errno = EBADF;
    return EOF;
  }
  const int result = Resolve(FCloseHandle, "fclose")(stream);
  if (result == 0 || DoNotCheckErrorsOnClose.load(std::memory_order_relaxed)) return result;
  // A final flush that fails because the disk is full or failing (ENOSPC, EIO) is the
  // program's data loss to report, not a programming error; a stream over a descriptor that
  // is no longer open is.
  if (errno == EBADF) handle_error();
  return result;
}

namespace Common {

void SetDoNotCheckErrorsOnClose(bool unchecked) { DoNotCheckErrorsOnClose.store(unchecked, std::memory_order_relaxed); }

}  // namespace Common
