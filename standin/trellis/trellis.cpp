#include "standin/trellis/trellis.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace {

int CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// On NFS and SMB mounts the kernel makes a flock(2) lock a byte-range lock over the whole file,
// which the open-file-description lock would then conflict with: there the range lock alone is
// seen by both kinds, and the flock part is left out.
bool FlockIsAKindOfItsOwn(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type != NFS_SUPER_MAGIC && type != CIFS_SUPER_MAGIC && type != SMB2_SUPER_MAGIC;
}

}  // namespace

extern "C" int LinuxExOpen(const char* path, int flags, uint16_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The whole-file lock is two locks of the open file description, taken in this order: a
  // flock(2) lock, which other programs (and the logging library's files) take, and an
  // open-file-description lock over the whole file (length 0) from the same lock table as the
  // byte-range locks. Linux keeps the two kinds in tables that never consult each other, so
  // holding both makes the lock seen by either kind, also across processes (but on the mounts
  // where the kernel joins the two kinds itself, FlockIsAKindOfItsOwn). Closing the descriptor
  // releases both.
  const bool locked = (flags & (TRELLIS_O_SHLOCK | TRELLIS_O_EXLOCK)) != 0;
  const short lock = (flags & TRELLIS_O_EXLOCK) ? F_WRLCK : F_RDLCK;  // F_RDLCK is 0
  int sys_flags = flags & ~(TRELLIS_O_SHLOCK | TRELLIS_O_EXLOCK);
  bool truncate_after_lock = false;
  if (locked && (sys_flags & O_TRUNC)) {
    // Truncating before the lock is held would cut a file another holder is using.
    sys_flags &= ~O_TRUNC;
    truncate_after_lock = (sys_flags & O_ACCMODE) != O_RDONLY;
  }
  int fd;
  do {
    fd = ::open(path, sys_flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return -1;
  }
  if (locked) {
    const bool wait = (sys_flags & O_NONBLOCK) == 0;
    int rc = 0;
    if (FlockIsAKindOfItsOwn(fd)) {
      do {
        rc = ::flock(fd, ((flags & TRELLIS_O_EXLOCK) ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        return CloseKeepingErrno(fd);
      }
    }
    struct flock whole {};
    whole.l_type = lock;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;  // to the end of the file, however far it grows
    whole.l_pid = 0;  // required for open-file-description locks
    do {
      rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EACCES) {
        errno = EAGAIN;  // both mean "held by someone else"; callers test one
      }
      return CloseKeepingErrno(fd);
    }
    if (truncate_after_lock && ::ftruncate(fd, 0) != 0) {
      return CloseKeepingErrno(fd);
    }
  }
  return fd;
}

extern "C" int LinuxExClose(int fd) {
  // Closing is not retried after EINTR: Linux has released the descriptor already.
  return ::close(fd);
}

extern "C" int LinuxExRangeLock(int fd, int flags, struct flock* record) {
  if (record == nullptr) {
    errno = EFAULT;
    return -1;
  }
  bool wait = (flags & TRELLIS_RANGE_WAIT) != 0;
  int cmd;
  if (flags & TRELLIS_RANGE_OFD) {
    cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
    record->l_pid = 0;  // required for open-file-description locks
  } else {
    cmd = wait ? F_SETLKW : F_SETLK;
  }
  int rc;
  do {
    rc = ::fcntl(fd, cmd, record);
  } while (rc != 0 && errno == EINTR && wait);
  if (rc != 0 && errno == EACCES) {
    errno = EAGAIN;  // both mean "held by someone else"; callers test one
  }
  return rc == 0 ? 0 : -1;
}

extern "C" size_t TrellisU16Length(const uint16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  const uint16_t* p = text;
  while (*p != 0) {
    ++p;
  }
  return static_cast<size_t>(p - text);
}

extern "C" int TrellisU16Compare(const uint16_t* a, const uint16_t* b) {
  static const uint16_t kEmpty = 0;
  if (a == nullptr) a = &kEmpty;
  if (b == nullptr) b = &kEmpty;
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

extern "C" size_t TrellisU16CopyBounded(uint16_t* out, size_t capacity, const uint16_t* text) {
  if (out == nullptr || capacity == 0) {
    return 0;
  }
  size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < capacity && text[n] != 0) {
      out[n] = text[n];
      ++n;
    }
  }
  out[n] = 0;
  return n;
}
