/*
 * Implements reading, writing, seeking, special requests and byte-range locks over one descriptor.
 * Failures are recorded in m_error, and most operations do nothing while an error is pending, so a
 * caller can run several in a row and ask once at the end; seeking runs regardless. System
 * failures mostly pass through ConvertErrorCode, which depends on errno still being that of the
 * failed call. The base class leaves the descriptor open when destroyed; the derived class closes
 * it and adds the locks.
 */
#include "core/file/unix/posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "core/file/file_errors.h"
#include "core/file/ioctl_requests.h"
#include "core/file/unix/bsd_flags.h"
#include "core/file/unix/posix_error.h"
#include "core/file/unix/posix_time.h"
#include "standin/trellis/trellis.h"

Common::Error posix_base_file::ConvertErrorCode(Common::LineTag tag, unsigned code, const unsigned short* text,
                                                const char* path1, const char* path2) {
  // Taken before anything else, since the calls below may change errno; the same number is needed
  // again for the cause.
  int error_number = errno;
  // On a match this overwrites code and text in place, otherwise the caller's values go on
  // unchanged.
  PosixErrors::Translate(error_number, code, code, text);
  Common::Error error;
  if (path1 != nullptr && path2 != nullptr) {
    error = PosixTwoFilesError(tag, code, text, path1, path2);
  } else if (path1 != nullptr) {
    error = PosixFileError(tag, code, text, path1);
  } else {
    error = Common::Error(tag, code, text);
  }
  // The raw number is kept even when it was translated, since several numbers share one code, such
  // as EPERM and EACCES.
  error.AddPosixError(error_number);
  return error;
}

posix_base_file::~posix_base_file() = default;

// Repeats the system call until the buffer is full or the end is reached. Asking for 16 bytes at
// position 8 of a 10-byte file gets 2, then 0, and returns with read at 2 and no error. After a
// failure, read still counts the bytes that arrived before it.
void posix_base_file::Read(void* buffer, size_t size, size_t& read) {
  read = 0;
  if (HasError()) return;
  auto* out = static_cast<char*>(buffer);
  while (read < size) {
    ssize_t got = ::read(m_descriptor, out + read, size - read);
    if (got < 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead);
      return;
    }
    if (got == 0) return;
    read += static_cast<size_t>(got);
  }
}

void posix_base_file::Write(const void* data, size_t size, size_t& written) {
  written = 0;
  if (HasError()) return;
  const auto* in = static_cast<const char*>(data);
  while (written < size) {
    ssize_t put = ::write(m_descriptor, in + written, size - written);
    if (put < 0) {
      // A full medium or a size limit ends the write with a short count; the exact-write helper
      // turns that into "The disk is full.".
      if (errno == EINVAL || errno == EFBIG || errno == ENOSPC) return;
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite);
      return;
    }
    // Nothing was accepted and nothing failed; going on could loop without end, so the caller gets
    // a short count.
    if (put == 0) return;
    written += static_cast<size_t>(put);
  }
}

void posix_base_file::Flush() {
  if (HasError()) return;
  if (::fsync(m_descriptor) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite);
  }
}

// Runs even with an error pending, and success does not remove that error. A failure returns 0,
// which is also a valid position, so only the stored error tells them apart.
int64_t posix_base_file::Seek(int64_t offset, int origin) {
  off_t at = ::lseek(m_descriptor, static_cast<off_t>(offset), origin);
  if (at < 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kSeek);
    return 0;
  }
  return static_cast<int64_t>(at);
}

int64_t posix_base_file::Seek(int64_t position) { return Seek(position, SEEK_SET); }
int64_t posix_base_file::SeekRel(int64_t delta) { return Seek(delta, SEEK_CUR); }

int64_t posix_base_file::SeekEnd(int64_t offset) {
  off_t at = ::lseek(m_descriptor, static_cast<off_t>(offset), SEEK_END);
  if (at >= 0) return static_cast<int64_t>(at);
  // Kept aside because building the error may change errno before it is tested below.
  const int error_number = errno;
  m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kSeek);
  if (error_number != EBADF) return 0;
  // Some descriptors cannot seek from their end but still know their size.
  struct stat st {};
  if (::fstat(m_descriptor, &st) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kSeek);
    return 0;
  }
  // The absolute seek takes the place of the failed one, so the recorded error is dropped first.
  // With a size of 10 and an offset of -3 it goes to 7.
  m_error = Common::Error();
  return Seek(static_cast<int64_t>(st.st_size) + offset, SEEK_SET);
}

void posix_base_file::Truncate(int64_t size) {
  if (HasError()) return;
  if (::ftruncate(m_descriptor, static_cast<off_t>(size)) != 0) {
    m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite);
  }
}

// The argument is the head of a larger request, and its code decides which type it is cast to. The
// caller must therefore pass the head of the structure that belongs to the code; results are
// written back into it.
void posix_base_file::IOCTL(ioctl_argument& argument) {
  if (HasError()) return;
  const uint32_t code = RequestCode(argument);
  if (code == IoctlCode("GMUF")) {
    auto& request = reinterpret_cast<ioctl_file_flags&>(argument);
    uint32_t flags = 0;
    if (int rc = FileUnix::GetBsdFlags(m_descriptor, flags); rc != 0) {
      // The flag helpers return the error number, while Convert reads errno, so it is put there
      // first.
      errno = rc;
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kRead);
      return;
    }
    request.flags = flags;
  } else if (code == IoctlCode("SMUF")) {
    auto& request = reinterpret_cast<ioctl_file_flags&>(argument);
    if (int rc = FileUnix::SetBsdFlags(m_descriptor, request.flags); rc != 0) {
      errno = rc;
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite);
    }
  } else if (code == IoctlCode("SAMI")) {
    int flags = ::fcntl(m_descriptor, F_GETFL);
    // The flags are read first and only added to, since F_SETFL replaces the whole set.
    if (flags < 0 || ::fcntl(m_descriptor, F_SETFL, flags | O_APPEND) != 0) {
      int error_number = errno;
      m_error = Common::Error(COMMON_LINE_TAG, FileErrors::kWrite);
      m_error.AddPosixError(error_number);
    }
  } else if (code == IoctlCode("SFTM")) {
    auto& request = reinterpret_cast<ioctl_file_times&>(argument);
    // futimes expects the access time first and the modification time second.
    struct timeval times[2] = {TimevalFromMilliseconds(request.access), TimevalFromMilliseconds(request.modification)};
    if (::futimes(m_descriptor, times) != 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kWrite);
    }
  } else if (code == IoctlCode("SDAT")) {
    auto& request = reinterpret_cast<ioctl_deallocate&>(argument);
    int rc;
    do {
      // Punching a hole requires the keep-size flag, so the file's length stays as it was; a call
      // interrupted by a signal is repeated.
      rc = ::fallocate(m_descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(request.offset),
                       static_cast<off_t>(request.length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int error_number = errno == ENOTTY ? ENOSYS : errno;
      m_error = Common::Error(COMMON_LINE_TAG, FileErrors::kWrite);
      m_error.AddPosixError(error_number);
    }
  } else if (code == IoctlCode("GSEC")) {
    auto& request = reinterpret_cast<ioctl_sector&>(argument);
    int block_size = 0;
    if (::ioctl(m_descriptor, FIGETBSZ, &block_size) != 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return;
    }
    if (block_size < 512) {
      // No whole sector per block: there is nothing sound to report.
      m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return;
    }
    // Results are in 512-byte sectors: a block of 4096 bytes has 8. At position 9223 the sector is
    // 18, thus block 2 with rest 2.
    uint32_t sectors_per_block = static_cast<uint32_t>(block_size) / 512;
    off_t here = ::lseek(m_descriptor, 0, SEEK_CUR);
    if (here < 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return;
    }
    uint64_t sector = static_cast<uint64_t>(here) / 512;
    int block = static_cast<int>(sector / sectors_per_block);
    uint32_t rest = static_cast<uint32_t>(sector % sectors_per_block);
    // The block variable goes in as the block's number within the file and comes back as its
    // number on the device. If block 2 comes back as 100, the first sector is 100 * 8 + 2 = 802
    // and 6 sectors remain in the block.
    if (::ioctl(m_descriptor, FIBMAP, &block) != 0) {
      m_error = PosixErrors::Convert(COMMON_LINE_TAG, FileErrors::kUnsupported);
      return;
    }
    // FIBMAP answers 0 for a hole, which is reported as -1.
    request.first_sector =
        block == 0 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(block) * sectors_per_block + rest);
    request.sector_count = static_cast<int64_t>(sectors_per_block - rest);
    request.flag = 0;
  } else if (code == IoctlCode("UIOC")) {
    auto& request = reinterpret_cast<ioctl_passthrough&>(argument);
    request.result =
        ::ioctl(m_descriptor, static_cast<unsigned long>(static_cast<long>(request.request)), request.argument);
    // The outcome travels in the request and not in m_error, so a caller has to look at result as
    // well as GetError.
    if (request.result != 0) request.error = errno;
  } else {
    file_object::IOCTL(argument);
  }
}

posix_file::~posix_file() { LinuxExClose(m_descriptor); }

// Locking and unlocking share this path and differ only in the type. With an error pending nothing
// is done, not even an unlock.
void posix_file::RangeLock(short type, int64_t offset, int64_t length, bool wait) {
  if (HasError()) return;
  if (!m_shared) return;  // the whole-file lock taken at open covers every range
  struct flock record {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = static_cast<off_t>(offset);
  record.l_len = static_cast<off_t>(length);
  record.l_pid = 0;
  // The lock belongs to this open of the file and not to the process, so two opens within one
  // process can exclude each other.
  int flags = TRELLIS_RANGE_OFD | (wait ? TRELLIS_RANGE_WAIT : 0);
  if (LinuxExRangeLock(m_descriptor, flags, &record) != 0) {
    m_error =
        ConvertErrorCode(COMMON_LINE_TAG, FileErrors::kLock, FileErrors::TextOf(FileErrors::kLock), nullptr, nullptr);
    return;
  }
  m_error = Common::Error();
}

void posix_file::LockShared(int64_t offset, int64_t length, bool wait) { RangeLock(F_RDLCK, offset, length, wait); }

void posix_file::LockExclusive(int64_t offset, int64_t length, bool wait) { RangeLock(F_WRLCK, offset, length, wait); }

void posix_file::Unlock(int64_t offset, int64_t length) { RangeLock(F_UNLCK, offset, length, false); }
