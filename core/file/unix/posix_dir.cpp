/*
 * Gives access to files and folders on Linux through a directory object that holds a path as text,
 * not an open descriptor. A name, iterator entry or identifier is turned into a native path by the
 * GetPath overloads, which meet in JoinNarrow, and a system call then acts on that path. File
 * opens continue through OpenNamed into Open, where locking, truncation and descriptor flags are
 * put in order. Failures are left in m_error, which JoinNarrow clears once a path is built, so it
 * must be read before the next call on the same object. Objects returned by the open methods are
 * heap-allocated and belong to the caller.
 */
#include "core/file/unix/posix_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/common/environment.h"
#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/unix/file_system.h"
#include "core/file/unix/posix_error.h"
#include "standin/trellis/trellis.h"

namespace {

// The name "." in 16-bit units with its closing zero, used by OpenDirOfFile when a path has no
// folder part.
const unsigned short kDot[] = {'.', 0};

// A process writing past its file-size limit gets SIGXFSZ, which ends it; the write must fail
// with EFBIG instead, which the file reports as a full disk.
void IgnoreFileSizeSignalOnce() {
  // A signal disposition belongs to the whole process, so setting it once is enough, and call_once
  // keeps concurrent openers from racing on it.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

// The access mode is a small number inside the flags, not a set of independent bits, and O_RDONLY
// is 0 on Linux. It has to be masked out and compared; O_WRONLY and O_RDWR both count as writing.
bool OpensForWriting(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Whether a failed link call failed because the file system cannot hold that kind of link.
// Linux answers EPERM, not EOPNOTSUPP, for a file system without them; EPERM is also a refusal
// by permission, so the file system is asked which it is. errno is kept for the caller.
bool LinkUnsupported(const std::string& link_path, bool hard) {
  // Saved before the query below, which may make system calls of its own and overwrite errno.
  const int error = errno;
  bool unsupported = error == EOPNOTSUPP;
  if (error == EPERM) {
    const size_t slash = link_path.rfind('/');
    // The link does not exist, so its folder is queried instead: "/a/b" gives "/a", "/b" gives
    // "/", and "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link_path.substr(0, slash);
    const FileUnix::LinkSupport support = FileUnix::LinkSupportOf(folder.c_str());
    unsupported = hard ? !support.hard : !support.symbolic;
  }
  errno = error;
  return unsupported;
}

}  // namespace

// --- making and opening directories ------------------------------------------------------------

posix_dir::posix_dir(std::string native_path) : m_path(std::move(native_path)) {}

// A watch that is still set is switched off while the object is whole; without one, destruction
// makes no notification call.
posix_dir::~posix_dir() {
  if (m_watch != nullptr) EnableNotification(nullptr);
}

// Builds a directory with an empty path that carries the reason it has none. m_error may be
// overwritten by later calls, so m_unresolved keeps the reason for JoinNarrow and GetDriveSize to
// report again.
posix_dir* posix_dir::Unresolved(const Common::Error& error) {
  auto* dir = new (std::nothrow) posix_dir(std::string());
  if (dir == nullptr) return nullptr;
  dir->m_unresolved = error;
  dir->m_error = error;
  return dir;
}

rio_dir* OpenOSFiles() {
  // Read once per process; a failed read is tried again by the next call rather than remembered.
  static std::mutex guard;
  // Shared by all callers and protected by guard. Once filled it stays, so a later chdir does not
  // move the directories returned here.
  static std::string working_folder;
  std::lock_guard<std::mutex> lock(guard);
  if (working_folder.empty()) {
    // With a null buffer and size 0 the C library allocates a buffer of the needed length, which
    // is why it is released with free below.
    char* path = ::getcwd(nullptr, 0);
    if (path == nullptr) {
      // Never fall back to "/": relative names would silently land in the root.
      return posix_dir::Unresolved(PosixErrors::WithCause(COMMON_LINE_TAG, FileErrors::kOpen));
    }
    working_folder = path;
    std::free(path);
  }
  return new (std::nothrow) posix_dir(working_folder);
}

// Every GetPath overload ends here. With an empty m_path only a name starting with '/' can be
// resolved; a relative or null one fails with the stored reason. Success clears m_error, so the
// callers need to set it only when their own system call fails.
bool posix_dir::JoinNarrow(const char* name, std::string& out) {
  if (m_path.empty() && (name == nullptr || name[0] != '/')) {
    m_error = m_unresolved;
    return false;
  }
  out = m_path;
  GetPosixPath<char>(out, name);
  m_error = Common::Error();
  return true;
}

bool posix_dir::GetPath(const unsigned short* name, std::string& out) {
  std::string narrow = ConvertFileNameToAscii(name);
  return JoinNarrow(narrow.c_str(), out);
}

// Accepts only an entry of this file system's own iterator class that is not in an error state. A
// null or foreign entry makes the cast yield null and ends in kOpen, before any path is built.
bool posix_dir::GetPath(i_dir::iterator* entry, std::string& out) {
  auto* ours = dynamic_cast<stat_iterator*>(entry);
  const char* name = ours != nullptr && !ours->HasError() ? ours->GetFileName() : nullptr;
  if (name == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
    return false;
  }
  return JoinNarrow(name, out);
}

// Same rule for identifiers: null, a foreign class or a missing native name gives kOpen.
bool posix_dir::GetPath(const file_identifier* id, std::string& out) {
  auto* ours = dynamic_cast<const the_identifier*>(id);
  if (ours == nullptr || ours->Native() == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
    return false;
  }
  return JoinNarrow(ours->Native(), out);
}

// Only the path is computed; the file system is not asked whether the folder exists. A missing
// folder shows up when the returned object is used.
posix_dir* posix_dir::OpenDir(const unsigned short* name) {
  std::string path;
  if (!GetPath(name, path)) return nullptr;
  return new (std::nothrow) posix_dir(std::move(path));
}

posix_dir* posix_dir::OpenDir(i_dir::iterator* entry) {
  std::string path;
  if (!GetPath(entry, path)) return nullptr;
  return new (std::nothrow) posix_dir(std::move(path));
}

posix_dir* posix_dir::OpenDir(const file_identifier* id) {
  std::string path;
  if (!GetPath(id, path)) return nullptr;
  return new (std::nothrow) posix_dir(std::move(path));
}

// Splits at the last '/' and moves path on to the file name within the caller's own buffer. For
// "a/b/c.txt" the last slash is at index 3, so the folder is the first 4 units, "a/b/", and path
// becomes "c.txt". Keeping the slash makes "/x" open "/" and not an empty name. Without a slash,
// or when opening fails, path stays as it was.
posix_dir* posix_dir::OpenDirOfFile(const unsigned short*& path) {
  const unsigned short* last = nullptr;
  for (const unsigned short* p = path; p != nullptr && *p != 0; ++p) {
    if (*p == '/') last = p;
  }
  if (last == nullptr) return OpenDir(kDot);
  Common::String folder(path, static_cast<size_t>(last - path) + 1);
  posix_dir* dir = OpenDir(folder.c_str());
  if (dir != nullptr) path = last + 1;
  return dir;
}

posix_dir* posix_dir::OpenSpecialDir(file_type kind) {
  const char* path = nullptr;
  switch (kind) {
    case FT_SPECIAL_APP_SUPPORT:
      path = "/Library/Application Support";
      break;
    case FT_SPECIAL_HOME:
    case FT_SPECIAL_HOME_2:
      path = std::getenv("HOME");
      // HOME comes from the environment, so it may be unset or relative; both are refused, since a
      // relative value names no fixed folder.
      if (path == nullptr || path[0] != '/') {
        m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
        return nullptr;
      }
      break;
    case FT_SPECIAL_TEMP:
      path = "/tmp";
      break;
    case FT_SPECIAL_LOGS:
      path = "/var/log";
      break;
    default:
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return nullptr;
  }
  // Starts from an empty string and not from m_path, so special folders can be opened from an
  // unresolved directory too.
  std::string normalised;
  GetPosixPath<char>(normalised, path);
  return new (std::nothrow) posix_dir(std::move(normalised));
}

// --- opening files ---------------------------------------------------------------------------

posix_file* posix_dir::Open(const std::string& native_path, int flags, bool shared, int mode, bool no_cache) {
  if (OpensForWriting(flags)) IgnoreFileSizeSignalOnce();
  bool truncate_under_lock = false;
  if (!shared) {
    // The lock comes first and the truncation after it, so a refused opener never cuts the file
    // of the holder; O_NONBLOCK makes a conflict fail at once instead of waiting.
    truncate_under_lock = (flags & O_TRUNC) != 0;
    // Runs only for non-shared opens. Create's O_RDWR | O_CREAT | O_TRUNC becomes O_RDWR | O_CREAT
    // | O_NONBLOCK plus the exclusive lock flag, with the truncation remembered for later.
    // Read-only opens ask for the shared lock flag instead.
    flags &= ~O_TRUNC;
    flags |= (OpensForWriting(flags) ? TRELLIS_O_EXLOCK : TRELLIS_O_SHLOCK) | O_NONBLOCK;
  }
  int fd = LinuxExOpen(native_path.c_str(), flags, static_cast<uint16_t>(mode));
  if (fd < 0) {
    // Only an open that asked for a lock can be refused because of one, so in shared mode the same
    // errno values are reported as ordinary open failures.
    if (!shared && (errno == EAGAIN || errno == EBUSY)) {
      m_error = PosixErrors::WithCause(COMMON_LINE_TAG, FileErrors::kLock);
    } else {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kOpen, native_path.c_str());
    }
    return nullptr;
  }
  bool ok = true;
  if (!shared) {
    // O_NONBLOCK was wanted just for the lock attempt. Left set, it would make later reads and
    // writes on pipes or devices return EAGAIN instead of waiting.
    int status = ::fcntl(fd, F_GETFL);
    ok = status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
  }
  if (ok && no_cache) {
    // Linux has no per-descriptor cache switch; dropping what is cached is the nearest.
    int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // posix_fadvise returns the error number and does not set errno, so it is copied there for the
    // conversion below.
    if (rc != 0) {
      errno = rc;
      ok = false;
    }
  }
  if (ok) {
    // Adds close-on-exec to the flags already present, so a program started later by this process
    // does not inherit the descriptor.
    int fd_flags = ::fcntl(fd, F_GETFD);
    ok = fd_flags >= 0 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0;
  }
  if (!ok) {
    // The conversion must come before close, which can change errno.
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kOpen, native_path.c_str());
    ::close(fd);
    return nullptr;
  }
  // Once constructed, the file object stands for the descriptor, so the later failure path deletes
  // the file. If the allocation fails there is no such object and the descriptor is closed
  // directly.
  auto* file = new (std::nothrow) posix_file(fd, shared);
  if (file == nullptr) {
    LinuxExClose(fd);
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
    return nullptr;
  }
  if (truncate_under_lock) {
    file->Truncate(0);
    if (file->HasError()) {
      // Copied out before the file is deleted, then attached below so that the open error keeps
      // the truncation failure as its cause.
      Common::Error cause = file->GetError();
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kOpen, native_path.c_str());
      m_error.AddSuberror(cause);
      delete file;
      return nullptr;
    }
  }
  m_error = Common::Error();
  return file;
}

// The type of name selects the GetPath overload, which lets one body serve 16-bit names, iterator
// entries and identifiers. A null result from a failed GetPath already has its reason in m_error.
template <class Name>
posix_file* posix_dir::OpenNamed(Name name, int flags, bool shared, int mode) {
  std::string path;
  if (!GetPath(name, path)) return nullptr;
  return Open(path, flags, shared, mode, false);
}

// None of the OpenI, OpenO and OpenIO variants passes O_CREAT, so a missing file is an error and
// the mode of 0 has no effect.
ri_file* posix_dir::OpenI(const unsigned short* name, bool shared) { return OpenNamed(name, O_RDONLY, shared, 0); }
ri_file* posix_dir::OpenI(i_dir::iterator* entry, bool shared) { return OpenNamed(entry, O_RDONLY, shared, 0); }
ri_file* posix_dir::OpenI(const file_identifier* id, bool shared) { return OpenNamed(id, O_RDONLY, shared, 0); }
// O_TRUNC is absent, so opening for output keeps the existing content until it is overwritten.
ro_file* posix_dir::OpenO(const unsigned short* name, bool shared) { return OpenNamed(name, O_WRONLY, shared, 0); }
ro_file* posix_dir::OpenO(i_dir::iterator* entry, bool shared) { return OpenNamed(entry, O_WRONLY, shared, 0); }
ro_file* posix_dir::OpenO(const file_identifier* id, bool shared) { return OpenNamed(id, O_WRONLY, shared, 0); }
rio_file* posix_dir::OpenIO(const unsigned short* name, bool shared) { return OpenNamed(name, O_RDWR, shared, 0); }
rio_file* posix_dir::OpenIO(i_dir::iterator* entry, bool shared) { return OpenNamed(entry, O_RDWR, shared, 0); }
rio_file* posix_dir::OpenIO(const file_identifier* id, bool shared) { return OpenNamed(id, O_RDWR, shared, 0); }

rio_file* posix_dir::Create(const unsigned short* name, bool shared, const file_access_internals* access) {
  int mode = access != nullptr ? static_cast<int>(access->mode) : 0644;
  posix_file* file = OpenNamed(name, O_RDWR | O_CREAT | O_TRUNC, shared, mode);
  // Only the general kOpen is rewrapped as kCreate, with the original beneath it. A lock conflict
  // or lack of memory keeps its own code, so callers can still tell them apart.
  if (file == nullptr && m_error.Code() == FileErrors::kOpen) {
    Common::Error cause = m_error;
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCreate);
    m_error.AddSuberror(cause);
  }
  return file;
}

// --- queries -----------------------------------------------------------------------------------

const unsigned short* posix_dir::FullPath() {
  // Converted on first use and then kept; the returned pointer refers to this object's string.
  // "/a" becomes "/a/", while "/" has size 1 and gets no second slash. An unresolved directory
  // yields an empty string.
  if (m_full_path.empty() && !m_path.empty()) {
    m_full_path = ConvertFileNameFromAscii(m_path.c_str());
    if (m_path.size() > 1) m_full_path.push_back('/');
  }
  return m_full_path.c_str();
}

// Returns 0 for the same path, 1 when other lies below this directory, and 2 for anything else,
// including when other is the parent. Only text is compared, so two routes to one folder through
// links count as different.
int posix_dir::CompareDir(i_dir* other) {
  if (other == this) return 0;
  auto* dir = dynamic_cast<posix_dir*>(other);
  if (dir == nullptr || m_path.empty() || dir->m_path.empty()) return 2;
  const std::string& mine = m_path;
  const std::string& theirs = dir->m_path;
  if (mine == theirs) return 0;
  // A shared prefix is not enough; it must end at a separator. From "/a/b", "/a/b/c" gives 1 but
  // "/a/bc" gives 2. The root already ends in '/', so the first test covers it.
  if (theirs.size() > mine.size() && theirs.compare(0, mine.size(), mine) == 0 &&
      (mine.back() == '/' || theirs[mine.size()] == '/')) {
    return 1;
  }
  return 2;
}

int posix_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const the_identifier*>(a);
  auto* y = dynamic_cast<const the_identifier*>(b);
  const char* left = x != nullptr ? x->Native() : nullptr;
  const char* right = y != nullptr ? y->Native() : nullptr;
  // An identifier without a usable native name sorts before one that has it, and two such
  // identifiers compare equal, so strcmp never sees null.
  if (left == nullptr || right == nullptr) return (left != nullptr) - (right != nullptr);
  return std::strcmp(left, right);
}

unsigned posix_dir::DriveType() { return kDriveTypePosix; }

void posix_dir::GetDriveSize(int64_t& total, int64_t& free, int64_t& available) {
  // Zeroed first, so each failure path leaves defined values in all three outputs.
  total = free = available = 0;
  if (m_path.empty()) {
    m_error = m_unresolved;
    return;
  }
  struct statvfs st {};
  if (::statvfs(m_path.c_str(), &st) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, m_path.c_str());
    return;
  }
  // The block counts are in units of f_frsize; f_bsize stands in when that is 0. With 4096-byte
  // units, 1000 blocks give 4096000 bytes.
  uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (block == 0) {
    m_error = PosixFileError(COMMON_LINE_TAG, FileErrors::kRead, FileErrors::TextOf(FileErrors::kRead), m_path.c_str());
    return;
  }
  total = static_cast<int64_t>(block * st.f_blocks);
  // f_bfree includes blocks reserved for privileged users and f_bavail leaves them out, so
  // available can be smaller than free.
  free = static_cast<int64_t>(block * st.f_bfree);
  available = static_cast<int64_t>(block * st.f_bavail);
  m_error = Common::Error();
}

// Only '/' separates; a backslash is an ordinary character in a name here.
bool posix_dir::IsPathSeparator(unsigned short ch) const { return ch == '/'; }
unsigned short posix_dir::PathSeparator() const { return '/'; }
bool posix_dir::IsNativePath() const { return true; }

i_dir* posix_dir::ResolveSymLinks(const file_identifier* id, uint32_t flags, file_identifier** resolved) {
  return i_dir::ResolveSymLinks(id, flags, resolved);
}

// --- entries -------------------------------------------------------------------------------------

void posix_dir::Remove(const unsigned short* name) {
  std::string path;
  if (!GetPath(name, path)) return;
  // unlink removes a symbolic link itself, not its target, and refuses directories, which go
  // through RemoveDir.
  if (::unlink(path.c_str()) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRemove, path.c_str());
  }
}

void posix_dir::RemoveDir(const unsigned short* name) {
  std::string path;
  if (!GetPath(name, path)) return;
  // rmdir succeeds only on an empty directory; contents are not removed for the caller.
  if (::rmdir(path.c_str()) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRemove, path.c_str());
  }
}

void posix_dir::Rename(const unsigned short* old_name, const unsigned short* new_name) {
  std::string from, to;
  if (!GetPath(old_name, from) || !GetPath(new_name, to)) return;
  // An existing file at the new name is replaced in one step. A move to another file system fails,
  // as rename does not copy.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRename, from.c_str(), to.c_str());
  }
}

void posix_dir::CreateDir(const unsigned short* name, const file_access_internals* access) {
  std::string path;
  if (!GetPath(name, path)) return;
  // The mask keeps the low 16 bits, where Unix mode bits lie. mkdir then applies the process
  // umask, so the folder may get fewer rights than asked for.
  mode_t mode = access != nullptr ? static_cast<mode_t>(access->mode & 0xFFFF) : 0755;
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EISDIR) {
      int error_number = errno;
      m_error = Common::Error(COMMON_LINE_TAG, FileErrors::kAlreadyExists);
      m_error.AddPosixError(error_number);
    } else {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, path.c_str());
    }
  }
}

void posix_dir::SetAccessRights(const unsigned short* name, const file_access_internals* access) {
  // Without access data there is no mode to apply, and unlike the create methods this one has no
  // default to use.
  if (access == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
    return;
  }
  SetUnixPermissions(name, access->mode);
}

void posix_dir::SetUnixPermissions(const unsigned short* name, uint32_t mode) {
  std::string path;
  if (!GetPath(name, path)) return;
  // The entry itself: a link is not followed (links have no mode of their own on Linux, so
  // asking to change one is refused as not supported).
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kAccessDenied, path.c_str());
  }
}

void posix_dir::SetUnixOwner(const unsigned short* name, uint32_t uid, uint32_t gid) {
  std::string path;
  if (!GetPath(name, path)) return;
  // lchown changes a link itself, not what it points to. An id of 0xFFFFFFFF leaves that owner or
  // group unchanged.
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kAccessDenied, path.c_str());
  }
}

void posix_dir::CreateDeviceNode(const unsigned short* name, file_type kind, uint32_t mode, uint32_t major,
                                 uint32_t minor) {
  std::string path;
  if (!GetPath(name, path)) return;
  mode_t type;
  switch (kind) {
    case FT_REGULAR:
      type = S_IFREG;
      break;
    case FT_CHAR_DEVICE:
      type = S_IFCHR;
      break;
    case FT_BLOCK_DEVICE:
      type = S_IFBLK;
      break;
    case FT_FIFO:
      type = S_IFIFO;
      break;
    // Sockets take their own route: binding an AF_UNIX socket to the path creates the node, and
    // this case returns without reaching mknod.
    case FT_SOCKET: {
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      if (path.size() + 1 > sizeof(address.sun_path)) {
        // The address cannot hold the path; binding a cut path would make a node elsewhere.
        errno = ENAMETOOLONG;
        m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, path.c_str());
        return;
      }
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      // Counts the header before sun_path, the path and its closing zero. On Linux "/tmp/s" gives
      // 2 + 6 + 1 = 9.
      socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, path.c_str());
        return;
      }
      bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
      // Saved because close may change errno. Closing the socket does not remove the node that
      // bind made.
      int error_number = errno;
      ::close(fd);
      if (ok) {
        // bind takes no mode argument, so the rights are set afterwards; the mask drops any file
        // type bits from mode.
        ok = ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
        error_number = errno;
      }
      if (!ok) {
        errno = error_number;
        m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, path.c_str());
      }
      return;
    }
    default:
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kCreate);
      return;
  }
  // The type comes from kind, whatever type bits mode carries: 0100644 with FT_FIFO becomes
  // 0010644.
  mode_t full = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | type;
  // The device number matters only for character and block devices; mknod ignores it for the other
  // types.
  if (::mknod(path.c_str(), full, ::makedev(major, minor)) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, path.c_str());
  }
}

void posix_dir::CreateHardLink(const unsigned short* name, const unsigned short* target) {
  std::string link_path, target_path;
  if (!GetPath(name, link_path) || !GetPath(target, target_path)) return;
  // link takes the existing file first and the new name second, the reverse of this method's
  // parameters. Both names were resolved against this directory.
  if (::link(target_path.c_str(), link_path.c_str()) != 0) {
    // Runs first to choose the message; it restores errno, so Convert below still sees the reason
    // link failed.
    if (LinkUnsupported(link_path, true)) {
      m_error = PosixTwoFilesError(COMMON_LINE_TAG, FileErrors::kUnsupported,
                                   GetTextFromMessageFile(TEXT_FILE_HARDLINKS_UNSUPPORTED_ERROR), link_path.c_str(),
                                   target_path.c_str());
    } else {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, link_path.c_str(), target_path.c_str());
    }
  }
}

void posix_dir::CreateSymLink(const unsigned short* name, const unsigned short* target, file_type,
                              const file_access_internals*) {
  std::string link_path;
  if (!GetPath(name, link_path)) return;
  // The target is stored as given, not joined with m_path. The system reads a relative target from
  // the folder holding the link, and the target need not exist.
  std::string content = ConvertFileNameToAscii(target);
  if (::symlink(content.c_str(), link_path.c_str()) != 0) {
    if (LinkUnsupported(link_path, false)) {
      m_error = PosixTwoFilesError(COMMON_LINE_TAG, FileErrors::kUnsupported,
                                   GetTextFromMessageFile(TEXT_FILE_SYMLINKS_UNSUPPORTED_ERROR), link_path.c_str(),
                                   content.c_str());
    } else {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kCreate, link_path.c_str(), content.c_str());
    }
  }
}
