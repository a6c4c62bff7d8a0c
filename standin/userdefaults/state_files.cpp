/*
 * Replaces, reads and appends to small files, makes their folders and locks them, reporting
 * failure through return values or, for the lock, through Held(). A replacement is written in full
 * to a temporary neighbour, synced, renamed over the target, and then the folder is synced. The
 * read and write functions take no lock themselves, so a caller that reads, changes and writes
 * back must hold a FileLock across all three steps.
 */
#include "standin/userdefaults/state_files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace StandinFiles {

namespace {

// A write may take only part: if 4 of 10 bytes go out, the next round offers the remaining 6. A
// result of 0 counts as failure, as retrying it could loop forever.
bool WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// With no '/' and no leading '.', a name can neither leave its folder nor be "." or "..".
bool IsPlainName(const std::string& name, std::size_t max_size) {
  if (name.empty() || name.size() > max_size || name[0] == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool WriteAtomically(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary file must be in the target's folder, because rename does not work across file
  // systems.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  // Kept because the close and unlink below may overwrite errno.
  int saved = errno;
  // A close can report a write error that came late, so the target is not replaced after one.
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // The rename lasts only once the folder's entry is on disk too.
  int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);  // the file itself is in place; a folder that cannot sync keeps it anyway
    ::close(dir);
  }
  return true;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check on the open
  // descriptor then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_size) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
    if (content.size() > max_size) {  // it grew while we read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

// The caller supplies the newline. A short write is reported as failure and not continued, since
// the rest could land behind another writer's line.
bool AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

// For "/a/b" the rounds make "/a" and then "/a/b". An existing entry is passed over even if it is
// a file; the final stat decides.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Waits until the lock is free. Each object opens the file anew, so two objects in one process
// exclude each other too, and a thread that locks the same path twice blocks itself.
FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

}  // namespace StandinFiles
