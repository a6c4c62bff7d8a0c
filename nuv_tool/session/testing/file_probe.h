#pragma once
// Looks at certificate files as the tests of their wiping need: whether an entry stands at a
// path, and what a descriptor opened before the wipe reads now.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace NuvSessionTesting {

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The whole content behind the descriptor, from its start.
inline std::string ReadFd(int fd) {
  std::string out;
  char chunk[1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace NuvSessionTesting
