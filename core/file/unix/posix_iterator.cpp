/*
 * Walks a folder's entries, or describes a single path, through cursors whose getters answer from
 * a status read that does not follow links. The getters live in a shared base; the one-entry
 * cursor reads the status in its constructor, the folder cursor at the first question after Next.
 * A failure, and also the end of the folder, is kept in the cursor's m_error. While it is pending,
 * status getters return defaults and Next does nothing, until GetError takes it. The directory's
 * own request methods report through the directory's m_error and return null, and a returned
 * cursor belongs to the caller.
 */
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/file/file_errors.h"
#include "core/file/file_utils.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/unix/posix_error.h"

namespace {

// Drops the part below a millisecond: 1 s and 999999999 ns give 1999. The seconds are widened
// before multiplying, so a 32-bit time_t cannot overflow.
int64_t Milliseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Only the S_IFMT bits select the case, so permission bits may stay in mode. An unrecognised type
// counts as a regular file.
file_type TypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return FT_FIFO;
    case S_IFCHR:
      return FT_CHAR_DEVICE;
    case S_IFDIR:
      return FT_DIRECTORY;
    case S_IFBLK:
      return FT_BLOCK_DEVICE;
    case S_IFREG:
      return FT_REGULAR;
    case S_IFLNK:
      return FT_SYMLINK;
    case S_IFSOCK:
      return FT_SOCKET;
    default:
      return FT_REGULAR;
  }
}

}  // namespace

// --- stat_iterator -----------------------------------------------------------------------------

posix_dir::stat_iterator::~stat_iterator() = default;

// Forgets what was cached for the entry just left, so the next questions read afresh. m_error
// stays as it is, because callers have to see it before the cursor moves on.
void posix_dir::stat_iterator::ClearEntry() {
  m_name.clear();
  m_link_target.clear();
  m_status_valid = false;
  m_link_path.clear();
  m_link_read = 0;
  m_size_on_disk = 0;
  m_size_on_disk_known = false;
}

// With a folder descriptor the kernel resolves name relative to it; otherwise path is looked up
// whole. path is needed in both cases, for the error report and for the later readlink. A link is
// described itself, never its target.
bool posix_dir::stat_iterator::DoStat(const char* path, int dir_fd, const char* name) {
  int rc = dir_fd >= 0 ? ::fstatat(dir_fd, name, &m_status, AT_SYMLINK_NOFOLLOW) : ::lstat(path, &m_status);
  if (rc != 0) {
    m_status_valid = false;
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path);
    return false;
  }
  m_status_valid = true;
  // A successful read also clears an older error, since the getters look at the error before they
  // use the status.
  if (!m_error.IsSuccess()) m_error = Common::Error();
  if (S_ISLNK(m_status.st_mode)) {
    m_link_path = path;
    m_link_read = 0;
  }
  return true;
}

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  const char* native = GetFileName();
  if (native == nullptr) return nullptr;
  // The length includes the terminating zero, so "abc" passes 4. The result is null when there is
  // no current entry or no memory; otherwise the caller owns it.
  return new (std::nothrow) the_identifier(FileName(), native, static_cast<uint32_t>(std::strlen(native) + 1));
}

const unsigned short* posix_dir::stat_iterator::FileName() {
  // The converted name is made on first request and kept, so the returned pointer holds until
  // ClearEntry empties it. Without a current entry the result is an empty string, not null.
  if (m_name.empty()) {
    if (const char* name = GetFileName()) m_name = ConvertFileNameFromAscii(name);
  }
  return m_name.c_str();
}

int64_t posix_dir::stat_iterator::Size() {
  StatFile();
  return HasError() ? 0 : static_cast<int64_t>(m_status.st_size);
}

int64_t posix_dir::stat_iterator::SizeOnDisk() {
  AcquireAllocatedSize();
  return HasError() ? 0 : static_cast<int64_t>(m_size_on_disk);
}

file_type posix_dir::stat_iterator::FileType() {
  StatFile();
  return HasError() ? FT_REGULAR : TypeOfMode(m_status.st_mode);
}

int64_t posix_dir::stat_iterator::ModificationTime() {
  StatFile();
  return HasError() ? 0 : Milliseconds(m_status.st_mtim);
}

int64_t posix_dir::stat_iterator::StatusChangeTime() {
  StatFile();
  return HasError() ? 0 : Milliseconds(m_status.st_ctim);
}

int64_t posix_dir::stat_iterator::AccessTime() {
  StatFile();
  return HasError() ? 0 : Milliseconds(m_status.st_atim);
}

uint32_t posix_dir::stat_iterator::UnixPermissions() {
  StatFile();
  // Keeps the file type bits beside the permissions: a regular file with mode 0644 gives 0x81A4.
  // The all-ones error value cannot collide with a real answer, which fits in 16 bits.
  return HasError() ? 0xFFFFFFFFu : static_cast<uint32_t>(m_status.st_mode & 0xFFFF);
}

bool posix_dir::stat_iterator::IsHidden() {
  // Needs only the name, so no status is read here. A cursor with a pending error reports hidden.
  if (HasError()) return true;
  const char* name = GetFileName();
  return name == nullptr || name[0] == '.';
}

uint32_t posix_dir::stat_iterator::OwnerID() {
  StatFile();
  return HasError() ? 0xFFFFFFFFu : static_cast<uint32_t>(m_status.st_uid);
}

uint32_t posix_dir::stat_iterator::GroupID() {
  StatFile();
  return HasError() ? 0xFFFFFFFFu : static_cast<uint32_t>(m_status.st_gid);
}

uint32_t posix_dir::stat_iterator::HardLinkCount() {
  StatFile();
  return HasError() ? 1 : static_cast<uint32_t>(m_status.st_nlink);
}

uint32_t posix_dir::stat_iterator::DeviceMajor() {
  StatFile();
  // st_rdev is the device that a device node stands for; st_dev would be the device holding the
  // node.
  return HasError() ? 0 : static_cast<uint32_t>(::major(m_status.st_rdev));
}

uint32_t posix_dir::stat_iterator::DeviceMinor() {
  StatFile();
  return HasError() ? 0 : static_cast<uint32_t>(::minor(m_status.st_rdev));
}

uint64_t posix_dir::stat_iterator::InodeId() {
  StatFile();
  return HasError() ? 0 : static_cast<uint64_t>(m_status.st_ino);
}

const unsigned short* posix_dir::stat_iterator::SymbolicLinkTarget() {
  StatFile();
  if (HasError() || !S_ISLNK(m_status.st_mode) || m_link_path.empty()) return nullptr;
  // The target is read once per entry, and m_link_read marks that it was. A failed readlink leaves
  // the mark at 0 and sets no error, so the next call tries again.
  if (m_link_read == 0) {
    char buffer[4096];
    // readlink writes no terminator, so one byte of the 4096 is held back for the zero added
    // below.
    ssize_t n = ::readlink(m_link_path.c_str(), buffer, 4095);
    if (n < 0) return nullptr;
    buffer[n] = 0;
    m_link_target = ConvertFileNameFromAscii(buffer);
    ++m_link_read;
  }
  return m_link_target.c_str();
}

// --- self_iterator ---------------------------------------------------------------------------

posix_dir::self_iterator::self_iterator(const char* path) : m_entry_path(path) {
  const char* slash = std::strrchr(path, '/');
  m_entry_name = slash != nullptr ? slash + 1 : path;
  // For "/" nothing follows the last slash, so the root is named "/". For "/a/b" the name is "b".
  if (m_entry_name.empty()) m_entry_name = "/";
  // A failure here stays in m_error, where AdoptSelfIterator finds it and discards the cursor.
  DoStat(m_entry_path.c_str());
}

void posix_dir::self_iterator::Next() {
  // One entry only.
  if (!HasError()) m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
}

const char* posix_dir::self_iterator::GetFileName() { return m_entry_name.c_str(); }

void posix_dir::self_iterator::StatFile() {
  // The status comes from the constructor, so this only checks that it is there and makes no
  // system call.
  if (HasError() || m_status_valid) return;
  m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
}

void posix_dir::self_iterator::AcquireAllocatedSize() {
  if (HasError() || m_size_on_disk_known) return;
  StatFile();
  if (HasError()) return;
  // st_blocks counts units of 512 bytes on Linux whatever the file system's block size: 8 blocks
  // are 4096 bytes.
  m_size_on_disk = static_cast<uint64_t>(m_status.st_blocks) * 512;
  m_size_on_disk_known = true;
}

// --- iterator ----------------------------------------------------------------------------------

posix_dir::iterator::iterator(const char* path, DIR* stream) : m_dir_path(path), m_stream(stream), m_self(path) {
  // Lets an entry's path be formed by plain appending: "/tmp" becomes "/tmp/", while "/" stays as
  // it is.
  if (m_dir_path.size() > 1) m_dir_path.push_back('/');
  // Moves to the first entry, so a new cursor is ready for questions, or already at the end if the
  // folder is empty.
  Next();
}

posix_dir::iterator::~iterator() {
  // The cursor owns the stream from construction on, so nobody else may close it.
  if (m_stream != nullptr) ::closedir(m_stream);
}

void posix_dir::iterator::Next() {
  if (HasError()) return;
  ClearEntry();
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be zeroed before each call, or a stale value would make a normal end look like a
    // failure.
    errno = 0;
    m_entry = ::readdir(m_stream);
    if (m_entry == nullptr) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kEof, m_dir_path.c_str());
      return;
    }
    const char* name = m_entry->d_name;
    // Skips exactly "." and ".."; names such as ".git" or "..." are kept. The tests run left to
    // right, so nothing past the terminator is read.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    return;
  }
}

const char* posix_dir::iterator::GetFileName() { return m_entry != nullptr ? m_entry->d_name : nullptr; }

void posix_dir::iterator::StatFile() {
  if (HasError()) return;
  if (m_entry == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kRead);
    return;
  }
  // Read once per step: every answer about the current entry comes from the status read after
  // the iterator reached it (Next forgets it), so a caller asking for several attributes pays
  // one system call, not one per attribute. Relative to the open folder so the kernel does not
  // walk the whole path.
  if (m_status_valid) return;
  int rc = ::fstatat(::dirfd(m_stream), m_entry->d_name, &m_status, AT_SYMLINK_NOFOLLOW);
  if (rc == 0) {
    m_status_valid = true;
    if (S_ISLNK(m_status.st_mode)) {
      // SymbolicLinkTarget reads by path and not by descriptor, so the full path is remembered
      // here.
      m_link_path = m_dir_path + m_entry->d_name;
      m_link_read = 0;
    }
    return;
  }
  std::string path = m_dir_path + m_entry->d_name;
  m_status_valid = false;
  m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead, path.c_str());
}

void posix_dir::iterator::AcquireAllocatedSize() {
  if (HasError()) return;
  if (m_entry == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kRead);
    return;
  }
  if (m_size_on_disk_known) return;
  StatFile();
  if (HasError()) return;
  // Linux tells the allocated size only through the block count.
  m_size_on_disk = static_cast<uint64_t>(m_status.st_blocks) * 512;
  m_size_on_disk_known = true;
}

file_type posix_dir::iterator::FileType() {
  StatFile();
  if (HasError()) return FT_REGULAR;
  file_type type = stat_iterator::FileType();
  if (type != FT_DIRECTORY) return type;
  // If the listed path is itself a link, opendir has followed it, but m_self describes the link.
  // The link's device says nothing about the entries' folder, so mount points are not reported
  // then.
  const bool listed_is_link = m_self.StatusValid() && S_ISLNK(m_self.Status().st_mode);
  const dev_t listed_device = m_self.StatusValid() ? m_self.Status().st_dev : 0;
  // A subfolder on another device than its parent is where a file system is mounted, as with /proc
  // under "/".
  if (!listed_is_link && m_status.st_dev != listed_device) return FT_MOUNT_POINT;
  return FT_DIRECTORY;
}

// --- the directory's listing requests ---------------------------------------------------------

posix_dir::iterator* posix_dir::CreateIterator(const char* path, DIR* stream) {
  // Null means there was no memory for the cursor; the stream then still belongs to the caller.
  return new (std::nothrow) iterator(path, stream);
}

posix_dir::self_iterator* posix_dir::CreateSelfIterator(const char* path) {
  return new (std::nothrow) self_iterator(path);
}

i_dir::iterator* posix_dir::GetIterator() {
  if (m_path.empty()) {
    // An empty path means the folder could not be resolved, and the error stored for that is
    // handed out again.
    m_error = m_unresolved;
    return nullptr;
  }
  DIR* stream = ::opendir(m_path.c_str());
  if (stream == nullptr) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kOpen, m_path.c_str());
    return nullptr;
  }
  iterator* it = CreateIterator(m_path.c_str(), stream);
  if (it == nullptr) {
    ::closedir(stream);
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
    return nullptr;
  }
  // Success here means only that the folder was opened. An empty folder still yields a cursor,
  // whose own error tells of the end.
  m_error = Common::Error();
  return it;
}

i_dir::iterator* posix_dir::AdoptSelfIterator(self_iterator* it) {
  if (it == nullptr) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
    return nullptr;
  }
  // Takes the constructor's error over from the cursor. On failure the cursor is deleted, so
  // callers get either a described entry or null with m_error set.
  m_error = it->GetError();
  if (!m_error.IsSuccess()) {
    delete it;
    return nullptr;
  }
  return it;
}

i_dir::iterator* posix_dir::GetIterator(const unsigned short* name) {
  std::string path;
  if (!GetPath(name, path)) return nullptr;
  if (path.empty()) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
    return nullptr;
  }
  return AdoptSelfIterator(CreateSelfIterator(path.c_str()));
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  // The cast gives null for a null id as well as for another class of identifier, so one check
  // below covers both.
  auto* ours = dynamic_cast<const the_identifier*>(id);
  if (ours == nullptr || ours->Native() == nullptr || m_path.empty()) {
    m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
    return nullptr;
  }
  // An identifier carries only a name, so it is looked up in this folder, whichever folder it came
  // from.
  std::string path = m_path;
  if (path.size() > 1) path.push_back('/');
  path += ours->Native();
  return AdoptSelfIterator(CreateSelfIterator(path.c_str()));
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  if (m_path.empty()) {
    m_error = m_unresolved;
    return nullptr;
  }
  return AdoptSelfIterator(CreateSelfIterator(m_path.c_str()));
}
