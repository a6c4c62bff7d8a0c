/*
 * Answers the extension requests of a directory. The code read from the argument picks a branch,
 * which casts the argument back to the request struct that carries it. Requests about a name go
 * through GetPath first, while requests about the folder itself start from m_path. Results are
 * written into the request and failures into m_error, so a caller reads the error before it uses
 * the request. Codes not known here go on to the base class.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cerrno>

#include "core/file/backup_stream.h"
#include "core/file/file_errors.h"
#include "core/file/ioctl_requests.h"
#include "core/file/unix/bsd_flags.h"
#include "core/file/unix/file_system.h"
#include "core/file/unix/mount_table.h"
#include "core/file/unix/posix_backup.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/unix/posix_error.h"
#include "core/file/unix/posix_time.h"
#include "standin/trellis/trellis.h"

namespace {

// The trailing slash makes stat resolve a link in the last component and fail with ENOTDIR when it
// is no folder. The root already ends in one and stays "/".
std::string WithSlash(const std::string& path) { return path == "/" ? path : path + "/"; }

}  // namespace

void posix_dir::IOCTL(ioctl_argument& argument) {
  const uint32_t code = RequestCode(argument);
  if (code == IoctlCode("STME")) {
    auto& request = reinterpret_cast<ioctl_named_times&>(argument);
    std::string path;
    // GetPath has stored the error when it returns false.
    if (!GetPath(request.name, path)) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path.c_str());
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      // utimes would follow the link and change its target.
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return;
    }
    // utimes takes the access time first and the modification time second.
    struct timeval times[2] = {TimevalFromMilliseconds(request.access), TimevalFromMilliseconds(request.modification)};
    if (::utimes(path.c_str(), times) != 0) {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kWrite);
      return;
    }
    m_error = Common::Error();
  } else if (code == IoctlCode("GMFN") || code == IoctlCode("SMFN")) {
    auto& request = reinterpret_cast<ioctl_named_flags&>(argument);
    std::string path;
    if (!GetPath(request.name, path)) return;
    int rc = code == IoctlCode("GMFN") ? FileUnix::GetBsdFlagsOfPath(path.c_str(), request.flags)
                                       : FileUnix::SetBsdFlagsOfPath(path.c_str(), request.flags);
    if (rc != 0) {
      // The flag functions return the error number, and Convert is given none, so it has to be put
      // into errno first.
      errno = rc;
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRestore, path.c_str());
      return;
    }
    m_error = Common::Error();
  } else if (code == IoctlCode("GSYP")) {
    auto& request = reinterpret_cast<ioctl_device_of_path&>(argument);
    // Without this check WithSlash would turn an empty path into "/", and the root's device would
    // be reported.
    if (m_path.empty()) {
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return;
    }
    // The nearest existing folder on the way up stands for a path not made yet.
    std::string path = WithSlash(m_path);
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
      if ((errno != ENOENT && errno != ENOTDIR) || path.size() < 3) {
        m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
        return;
      }
      // Starting at size - 2 skips the trailing slash, so "/a/b/" is cut to "/a/" and that to "/".
      // With no slash left, npos + 1 is 0 and the path becomes empty, which the next check
      // refuses.
      size_t slash = path.rfind('/', path.size() - 2);
      path.resize(slash + 1);
      if (path.size() < 3 && path != "/") {
        m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
        return;
      }
    }
    dev_t device = st.st_dev;
    // File systems without a block device of their own (anonymous device numbers, major 0,
    // as for FUSE, btrfs subvolumes or overlays) are reported by their mount source when that
    // is a block device.
    FileUnix::MountEntry mount;
    if (::major(device) == 0 && FileUnix::LookUpMount(path.c_str(), mount)) {
      struct stat source {};
      if (::stat(mount.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) {
        // st_rdev is the device the node stands for; st_dev would be the file system that holds
        // the node.
        device = source.st_rdev;
      }
    }
    // The path reported is that of the folder asked about, even when the device came from an
    // ancestor.
    request.path = NativePath();
    request.major = static_cast<uint32_t>(::major(device));
    request.minor = static_cast<uint32_t>(::minor(device));
    m_error = Common::Error();
  } else if (code == IoctlCode("GFST")) {
    auto& request = reinterpret_cast<ioctl_fs_type&>(argument);
    std::string path = m_path.empty() ? std::string() : WithSlash(m_path);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      // stat was not called for an empty path, so errno would still hold an older value.
      if (path.empty()) errno = ENOENT;
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kUnsupported, path.c_str());
      return;
    }
    std::string type;
    if (!FileUnix::FileSystemTypeOf(path.c_str(), type)) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kUnsupported, path.c_str());
      return;
    }
    unsigned short name[16];
    size_t n = 0;
    for (char c : type) {
      // Fifteen characters leave room for the terminator in the sixteen units of the name.
      if (n == 15) break;
      // Just the ASCII letters a to z are raised, whatever the locale: "ext4" gives "EXT4". The
      // mask drops the sign bits a negative char would bring along, so 0xFFE9 becomes 0xE9.
      name[n++] = static_cast<unsigned short>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) & 0xFF;
    }
    name[n] = 0;
    TrellisU16CopyBounded(request.name, 16, name);
  } else if (code == IoctlCode("BKUP")) {
    auto& request = reinterpret_cast<ioctl_backup&>(argument);
    m_error = PosixBackupFile(this, request.id, request.params);
  } else if (code == IoctlCode("RSTR")) {
    auto& request = reinterpret_cast<ioctl_restore&>(argument);
    m_error = request.name != nullptr ? PosixRestoreFile(this, NativePath(), request.name, request.params)
                                      : FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
  } else {
    i_dir::IOCTL(argument);
  }
}
