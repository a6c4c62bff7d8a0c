#include "core/file/unix/bsd_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace FileUnix {
namespace {

struct FlagPair {
  uint32_t bsd;
  uint32_t linux_flag;
};

// Reading: one BSD flag per Linux flag.
constexpr FlagPair kRead[] = {
    {kBsdNoDump, FS_NODUMP_FL},
    {kBsdSystemImmutable, FS_IMMUTABLE_FL},
    {kBsdSystemAppend, FS_APPEND_FL},
    {kBsdCompressed, FS_COMPR_FL},
};

// Writing: both the user and the system flavour land on the one Linux flag.
constexpr FlagPair kWrite[] = {
    {kBsdNoDump, FS_NODUMP_FL},     {kBsdUserImmutable, FS_IMMUTABLE_FL}, {kBsdSystemImmutable, FS_IMMUTABLE_FL},
    {kBsdUserAppend, FS_APPEND_FL}, {kBsdSystemAppend, FS_APPEND_FL},
};

constexpr uint32_t kMappedLinux = FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL;

bool NoInodeFlags(int error) { return error == ENOTTY || error == ENOTSUP || error == EINVAL; }

// Only regular files and folders are opened to reach their flags: opening a device or a FIFO
// can have effects of its own, and links carry no flags on Linux.
int OpenForFlags(const char* path, int& fd, bool& has_flags) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno;
  has_flags = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  fd = -1;
  if (!has_flags) return 0;
  fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

}  // namespace

uint32_t BsdFlagsFromLinux(uint32_t linux_flags) {
  uint32_t bsd = 0;
  for (const auto& p : kRead) {
    if (linux_flags & p.linux_flag) bsd |= p.bsd;
  }
  return bsd;
}

bool LinuxFlagsFromBsd(uint32_t bsd, uint32_t current, uint32_t& linux_flags) {
  uint32_t out = current & ~kMappedLinux;
  uint32_t known = kBsdCompressed;  // reported by the file system; not ours to set or clear
  for (const auto& p : kWrite) {
    known |= p.bsd;
    if (bsd & p.bsd) out |= p.linux_flag;
  }
  if (bsd & ~known) return false;
  linux_flags = out;
  return true;
}

int GetBsdFlags(int fd, uint32_t& flags) {
  flags = 0;
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    return NoInodeFlags(errno) ? 0 : errno;
  }
  flags = BsdFlagsFromLinux(static_cast<uint32_t>(value));
  return 0;
}

int SetBsdFlags(int fd, uint32_t flags) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    if (!NoInodeFlags(errno)) return errno;
    return (flags & ~kBsdCompressed) == 0 ? 0 : ENOTSUP;
  }
  uint32_t wanted = 0;
  if (!LinuxFlagsFromBsd(flags, static_cast<uint32_t>(value), wanted)) return ENOTSUP;
  if (wanted == static_cast<uint32_t>(value)) return 0;
  int next = static_cast<int>(wanted);
  if (::ioctl(fd, FS_IOC_SETFLAGS, &next) != 0) return errno;
  return 0;
}

int GetBsdFlagsOfPath(const char* path, uint32_t& flags) {
  flags = 0;
  int fd;
  bool has_flags;
  if (int rc = OpenForFlags(path, fd, has_flags); rc != 0) return rc;
  if (!has_flags) return 0;
  int rc = GetBsdFlags(fd, flags);
  ::close(fd);
  return rc;
}

int SetBsdFlagsOfPath(const char* path, uint32_t flags) {
  int fd;
  bool has_flags;
  if (int rc = OpenForFlags(path, fd, has_flags); rc != 0) return rc;
  if (!has_flags) return (flags & ~kBsdCompressed) == 0 ? 0 : ENOTSUP;
  int rc = SetBsdFlags(fd, flags);
  ::close(fd);
  return rc;
}

}  // namespace FileUnix
