/*
 * Wraps POSIX and Linux calls for process and thread ids, sleeping, the clock and the executable's
 * path, next to small text helpers. GetExeName and GetExeDirectory both cut the path from ExePath
 * at its last slash, and return an empty string when it can't be read.
 */
#include "logging/platform.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Logging {

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint64_t GetCurrentThreadId() { return static_cast<std::uint64_t>(pthread_self()); }

void Sleep(std::uint32_t ms) {
  // Split because nanosleep refuses a nanosecond part of a whole second or more: 1500 ms becomes 1
  // s and 500000000 ns.
  timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // Receives the unslept rest when a signal interrupts; the loop goes on with it, so signals don't
  // shorten the wait.
  timespec left{};
  while (nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
}

std::uint32_t GetTimeInMillisec() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_usec) / 1000u);
}

std::string dword2str(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u", value);
  return text;
}

void Split(const std::string& text, char separator, std::vector<std::string>& out) {
  std::size_t at = 0;
  // The last piece sets at to size + 1, which ends the loop. "a,,b" split at ',' gives "a" and
  // "b"; an empty text gives nothing.
  while (at <= text.size()) {
    std::size_t next = text.find(separator, at);
    if (next == std::string::npos) next = text.size();
    if (next > at) out.push_back(text.substr(at, next - at));
    at = next + 1;
  }
}

namespace {

std::string ExePath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  // Built from the length, as readlink writes no terminating zero.
  return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace

std::string GetExeName() {
  const std::string path = ExePath();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetExeDirectory() {
  const std::string path = ExePath();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string TrimExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace Logging
