#pragma once

// write(2) for the line paths: the count written, or -errno. On x86-64 it is the system call
// itself, without the C library's frame around it (every return that a system call leaves behind
// it costs a mispredicted return once the call is back) and without its cancellation point: a
// thread cancelled while it writes a line would unwind through the library with its locks held.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace Logging {

__attribute__((always_inline)) inline long SystemWrite(int fd, const void* data, std::size_t size) {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(fd)), "S"(data), "d"(size)
               : "rcx", "r11", "memory");
  return result;
#else
  const ssize_t written = ::write(fd, data, size);
  return written < 0 ? -errno : written;
#endif
}

// Writes the whole buffer with SystemWrite, going on after short and interrupted writes; false on
// an error, with errno set (EIO for a write that took nothing).
__attribute__((always_inline)) inline bool SystemWriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const long written = SystemWrite(fd, at, size);
    if (written == -EINTR) continue;
    if (written <= 0) {
      errno = written < 0 ? static_cast<int>(-written) : EIO;
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace Logging
