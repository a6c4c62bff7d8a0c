#include "nuv_tool/session/wipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace NuvSession {

bool ZeroFillFile(const std::string& path, std::string& problem) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st {};
  bool removable = true;
  if (::fstat(fd, &st) != 0) {
    problem = std::string("cannot read the file length: ") + std::strerror(errno);
    removable = false;
  } else if (S_ISREG(st.st_mode)) {
    try {
      const std::vector<char> zeros(static_cast<size_t>(st.st_size), 0);
      // A short or failed write still lets the file go: removing it is the better half.
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, zeros.data(), zeros.size(), 0);
    } catch (const std::bad_alloc& error) {
      problem = error.what();
      removable = false;
    }
  }
  ::close(fd);
  return removable;
}

}  // namespace NuvSession
