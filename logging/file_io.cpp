/*
 * Opens, locks, writes, reads and closes one log file for a derived class that supplies the path.
 * Open goes through OpenFile and PreCheckFile, takes an exclusive flock, and records the
 * descriptor, size and modification time. That state holds until Close, and a second Open before
 * then is refused. The inline Write relies on it and turns to WriteFailed only when the file is
 * closed or the system refuses data. Read stands apart: it opens its own descriptor and takes no
 * lock, so it works while the file is held for writing.
 */
#include "logging/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logging/assert.h"
#include "logging/manager.h"
#include "logging/platform.h"

namespace Logging {

namespace {

// Uses lstat, which looks at the link itself; a path that does not exist counts as no link.
bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Close calls no virtual function, which matters here because the derived part is already
// destroyed.
FileIo::~FileIo() { Close(); }

bool FileIo::PreCheckFile(const char* path) {
  if (path == nullptr) return false;
  const std::string text(path);
  const std::size_t slash = text.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = text.substr(0, slash);
    if (IsLink(dir)) {
      GetLogger().PanicMessage("Symlink found %s", dir.c_str());
      if (::unlink(dir.c_str()) != 0) {
        GetLogger().PanicMessage("Cannot remove %s, %i", dir.c_str(), errno);
        return false;
      }
      // Removing the link left no folder at this path, and the later open creates only the file.
      if (::mkdir(dir.c_str(), 0700) != 0) {
        GetLogger().PanicMessage("Cannot create %s, %i", dir.c_str(), errno);
        return false;
      }
    }
  }
  if (IsLink(text)) {
    GetLogger().PanicMessage("Symlink found %s", path);
    if (::unlink(path) != 0) {
      GetLogger().PanicMessage("Cannot remove %s, %i", path, errno);
      return false;
    }
  }
  return true;
}

int FileIo::OpenFile(const char* path, int flags, int mode) {
  if (!PreCheckFile(path)) {
    errno = EACCES;
    return -1;
  }
  // A link put in place between the check and the open is refused rather than followed.
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

int FileIo::DupHandle(int fd, const char* name) {
  const int copy = ::dup(fd);
  if (copy == -1) {
    GetLogger().PanicMessage("gzWriter(%s): failed to duplicate the file descriptor: %i", name, errno);
    return -1;
  }
  // The duplicate made by dup does not inherit the close-on-exec flag, so it is set again;
  // otherwise the copy would leak into programs started by exec.
  if (::fcntl(copy, F_SETFD, FD_CLOEXEC) != 0) {
    const int error = errno;
    GetLogger().PanicMessage("GzIo(%s): fcntl(F_SETFD, FD_CLOEXEC) on the duplicated fd failed: %i", name, error);
    ::close(copy);
    errno = error;
    return -1;
  }
  return copy;
}

std::time_t FileIo::GetLastWriteTime(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    GetLogger().PanicMessage("fstat() failed: %i", errno);
    return std::time(nullptr);
  }
  return st.st_mtime;
}

bool FileIo::Open(bool append, unsigned timeoutMs, const char* path) {
  if (File != -1) {
    AssertionFailed("File == -1", __FILE__, __LINE__);
    return false;
  }
  const std::string name = path != nullptr ? std::string(path) : GetPathName(0);
  const std::uint32_t start = GetTimeInMillisec();
  // Every write goes to the end (one system call per line); truncation, when asked for, waits
  // for the lock, so that another holder's file is never emptied under it.
  const int flags = O_RDWR | O_CREAT | O_APPEND;
  for (;;) {
    bool lockFailed = false;
    int fd = OpenFile(name.c_str(), flags, 0666);
    int error = errno;
    if (fd != -1) {
      // LOCK_NB makes a held lock fail at once, so the waiting is done by the loop below and stays
      // bound to timeoutMs.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (!append && ::ftruncate(fd, 0) != 0) {
          error = errno;
          ::flock(fd, LOCK_UN);
          ::close(fd);
          fd = -1;
        } else {
          File = fd;
          NeedUnlock = true;
          struct stat st;
          if (::fstat(fd, &st) == 0) {
            lastWriteTime_ = st.st_mtime;
            size_ = static_cast<std::uint64_t>(st.st_size);
          } else {
            GetLogger().PanicMessage("fstat() failed: %i", errno);
            lastWriteTime_ = std::time(nullptr);
            size_ = 0;
          }
          return true;
        }
      } else {
        error = errno;
        lockFailed = true;
        ::close(fd);
        fd = -1;
      }
    }
    const std::uint32_t now = GetTimeInMillisec();
    // With timeoutMs 0 the test 0 < 0 fails and there is a single attempt. A clock that has gone
    // below start also ends the retries.
    if (now >= start && now - start < timeoutMs) {
      Sleep(1);
      continue;
    }
    if (lockFailed) {
      GetLogger().PanicMessage("FileIo(%s): flock(LOCK_EX) failed: %i", name.c_str(), error);
    } else {
      GetLogger().PanicMessage("FileIo(%s): open failed. Error %i", name.c_str(), error);
    }
    errno = error;
    return false;
  }
}

void FileIo::Close() {
  if (File == -1) return;
  if (NeedUnlock) {
    // A duplicated descriptor shares this lock, and closing one of the two would not release it;
    // the explicit unlock does.
    if (::flock(File, LOCK_UN) != 0) GetLogger().PanicMessage("FileIo: flock(LOCK_UN) failed: %i", errno);
    NeedUnlock = false;
  }
  ::close(File);
  File = -1;
}

bool FileIo::WriteFailed() {
  if (File == -1) {
    AssertionFailed("File != -1", __FILE__, __LINE__);
    return false;
  }
  // Part of the line may have reached the file: the length is found again.
  const int error = errno;
  struct stat st;
  if (::fstat(File, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  GetLogger().PanicMessage("FileIo(%s): write() failed: %i", GetPathName(0).c_str(), error);
  return false;
}

int FileIo::Read(int count, std::string& out, int n) {
  out.clear();
  const std::string path = GetPathName(n);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return LOGGING_RC_NO_ACCESS;
  std::vector<std::size_t> starts;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Pieces of at most 4095 characters that end at a line end, as a reader with a fixed buffer
  // sees them; the count selects the last count + 1 of them.
  for (std::size_t at = 0; at < out.size();) {
    starts.push_back(at);
    const std::size_t limit = std::min(out.size(), at + 4095);
    const std::size_t end = out.find('\n', at);
    // A line of 5000 characters plus its line end gives two pieces, starting at 0 and 4095.
    at = end == std::string::npos || end + 1 > limit ? limit : end + 1;
  }
  if (count > 0 && static_cast<std::size_t>(count) < starts.size()) {
    // With 5 pieces and a count of 2, the text is cut at starts[2] and the last three remain. A
    // count of zero or less, or one not below the number of pieces, keeps everything.
    out.erase(0, starts[starts.size() - static_cast<std::size_t>(count) - 1]);
  }
  return 0;
}

bool OtherDay(std::time_t a, std::time_t b) {
  struct tm ta, tb;
  localtime_r(&a, &ta);
  localtime_r(&b, &tb);
  // Month and year are compared too, since 5 March and 5 April share the same tm_mday.
  return ta.tm_year != tb.tm_year || ta.tm_mon != tb.tm_mon || ta.tm_mday != tb.tm_mday;
}

bool RemoveIfPresent(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace Logging
