/*
 * Reads an open storage file for the file layer, with a position, an optional read-ahead cache and
 * concurrent positional reads. Read takes bytes from the cache, refills it or goes through
 * DirectRead; storage reads pass through the virtual ReadAt, whose version here calls CoPread on a
 * coroutine of the file's process. An ADVS request sets up the cache window that Read later uses.
 * A stored m_error stops reads, seeks and requests, whereas ReadAt returns its error and ignores
 * the stored one.
 */
#include "core/network/quarry/readonly_file.h"

#include <algorithm>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/request_timeout.h"
#include "core/resizer/strata3/error_conversion.h"
#include "standin/pylon_io/pylon_io.h"

namespace Quarry::File {

namespace {

// Shared by the pieces of one large positional read. They run under the process's one baton and
// take their pieces between waits, so the record needs no lock.
struct PreadJob {
  quarry_file* file;
  unsigned char* next;
  int64_t nextOffset;
  // End of the range known to be usable. It starts at the end of the request and only moves down,
  // so pieces may finish in any order.
  int64_t endOffset;
  // Bytes not yet handed to a worker, which is not the same as bytes not yet read.
  size_t remaining;
  int failure = 0;
  pylon_co_waitgroup group{};
};

void PreadCoroutine(void* argument) {
  auto* job = static_cast<PreadJob*>(argument);
  // Each worker takes the next piece until none is left; after a failure or a short piece the
  // bytes beyond it are not wanted any more.
  while (job->remaining > 0 && job->failure == 0 && job->nextOffset < job->endOffset) {
    // The piece is claimed in full before the read below can wait. Otherwise a worker that runs
    // during the wait would take the same bytes again. A 9 MiB read is claimed as 4, 4 and 1 MiB.
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(kMaxPiece, job->remaining));
    unsigned char* buffer = job->next;
    const int64_t offset = job->nextOffset;
    job->next += length;
    job->nextOffset += length;
    job->remaining -= length;
    const int result = quarry_file_pread(job->file, offset, length, buffer);
    if (result < 0) {
      // The first failure in time is kept, whichever offset it belongs to.
      if (job->failure == 0) job->failure = result;
      // Bytes past a failed piece don't count even if they arrived: when the piece at 4 MiB fails,
      // the end drops to 4 MiB although the one at 8 MiB may have succeeded.
      job->endOffset = std::min(job->endOffset, offset);
    } else if (static_cast<uint32_t>(result) < length) {
      // For a 5 MiB file the piece at 4 MiB returns 1 MiB, so the end becomes 5 MiB; the empty
      // piece at 8 MiB can't raise it again.
      job->endOffset = std::min(job->endOffset, offset + result);
    }
  }
  // Last: the caller may leave as soon as the count reaches zero.
  pylon_co_waitgroup_add(&job->group, -1);
}

}  // namespace

ReadonlyFile::ReadonlyFile(quarry_file* file, OpsTimeouts timeouts) : file_(file), timeouts_(timeouts) {
  if (file_ == nullptr) pylon_bug_at(__FILE__, __LINE__, "ReadonlyFile without a file");
}

ReadonlyFile::~ReadonlyFile() {
  // An exception that left the destructor would end the program, so a failed move is caught; the
  // result of the close is dropped.
  try {
    OnCoroutine(quarry_file_get_proc(file_), [&] {
      RequestTimeout timeout(static_cast<int>(timeouts_.openCloseTimeoutMs));
      (void)quarry_file_close(file_);
    });
  } catch (const Common::Error&) {
    // The runtime refused the move: nothing to report from a destructor.
  }
}

const char* ReadonlyFile::PathText() const { return quarry_file_get_path(file_); }

Common::Error ReadonlyFile::CoPread(void* buffer, int64_t offset, size_t count, size_t& done) {
  done = 0;
  return OnCoroutine(quarry_file_get_proc(file_), [&]() -> Common::Error {
    RequestTimeout timeout(static_cast<int>(timeouts_.readWriteTimeoutMs));
    // Up to and including 4 MiB one call is enough, and it runs without any extra coroutine.
    if (count <= kMaxPiece) {
      const int result = quarry_file_pread(file_, offset, static_cast<uint32_t>(count), buffer);
      if (result < 0) return Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_pread", result, PathText(), nullptr);
      done = static_cast<size_t>(result);
      return Common::Error();
    }
    // The job lives in this frame and the workers hold a pointer to it, so the frame has to last
    // until the group's count is back at zero.
    PreadJob job{file_, static_cast<unsigned char*>(buffer), offset, offset + static_cast<int64_t>(count), count};
    // Rounded up: 9 MiB makes 3 pieces for 3 workers, and 64 MiB makes 16 pieces shared by 8
    // workers.
    const size_t pieces = (count + kMaxPiece - 1) / kMaxPiece;
    const size_t workers = std::min<size_t>(pieces, kMaxConcurrentPieces);
    // The full count is added before the first worker is created, so an early finisher can't bring
    // it to zero while others are still to come.
    pylon_co_waitgroup_add(&job.group, static_cast<int64_t>(workers));
    for (size_t i = 0; i < workers; ++i) {
      if (pylon_co_create(nullptr, PreadCoroutine, &job) == nullptr) pylon_co_waitgroup_add(&job.group, -1);
    }
    (void)pylon_co_waitgroup_wait_timeout(&job.group, 0);
    // Set on failure too: it counts the unbroken run of bytes from the start of the request.
    done = static_cast<size_t>(job.endOffset - offset);
    if (job.failure != 0)
      return Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_pread", job.failure, PathText(), nullptr);
    return Common::Error();
  });
}

Common::Error ReadonlyFile::ReadAt(void* buffer, int64_t offset, size_t count, size_t& done) {
  return CoPread(buffer, offset, count, done);
}

void ReadonlyFile::Pread(void* buffer, int64_t offset, size_t count, size_t& done) {
  Common::Error error = ReadAt(buffer, offset, count, done);
  // Only a failure is stored, so a later good read doesn't wipe out an earlier error.
  if (!error.IsSuccess()) m_error = error;
}

// Moves the caller's buffer, remainder and total along with the position, also by the bytes that
// arrived before a failure. Calling ReadAt, not CoPread, lets a derived class's own read take
// effect.
void ReadonlyFile::DirectRead(unsigned char*& buffer, size_t& remaining, size_t& done) {
  size_t got = 0;
  m_error = ReadAt(buffer, position_, remaining, got);
  position_ += static_cast<int64_t>(got);
  done += got;
  buffer += got;
  remaining -= got;
}

void ReadonlyFile::Read(void* out, size_t count, size_t& done) {
  done = 0;
  if (HasError()) return;
  auto* buffer = static_cast<unsigned char*>(out);
  size_t remaining = count;
  if (!cache_) return DirectRead(buffer, remaining, done);

  const int64_t cachedEnd = cache_->start + static_cast<int64_t>(cache_->data.size());
  if (position_ >= cache_->start && position_ < cachedEnd) {
    // The cache may hold only the first part of the request; the rest goes on below with the
    // position at the end of the cached bytes.
    const size_t n = std::min<size_t>(remaining, static_cast<size_t>(cachedEnd - position_));
    std::memcpy(buffer, cache_->data.data() + (position_ - cache_->start), n);
    buffer += n;
    position_ += static_cast<int64_t>(n);
    done += n;
    remaining -= n;
    if (remaining == 0) return;
  }
  // The end of the window counts as outside, so reading past the announced range drops the
  // read-ahead for good, until new advice comes.
  if (position_ < cache_->start || position_ >= cache_->start + cache_->window) {
    cache_.reset();
    return DirectRead(buffer, remaining, done);
  }
  // Too big for one fill, so it goes straight to the caller's buffer, but the window is kept for
  // later small reads.
  if (remaining > kMaxPiece) return DirectRead(buffer, remaining, done);

  cache_->window -= static_cast<int64_t>(cache_->data.size());
  cache_->start = position_;
  // One fill takes at most 4 MiB and no more than the window holds: a 10 MiB window read in small
  // steps is fetched as 4, 4 and 2 MiB.
  const uint64_t m = std::min<uint64_t>(static_cast<uint64_t>(cache_->window), kMaxPiece);
  // The caller wants at least the whole fill, so a cached copy would leave nothing over for a next
  // read.
  if (remaining >= m) {
    cache_.reset();
    return DirectRead(buffer, remaining, done);
  }
  cache_->data.resize(static_cast<size_t>(m));
  size_t got = 0;
  m_error = ReadAt(cache_->data.data(), position_, static_cast<size_t>(m), got);
  if (HasError()) {
    // The buffer was sized before the read and holds no valid file bytes now; left in place, they
    // would pass for cached content.
    cache_->data.clear();
    return;
  }
  // Cut to what arrived, because the size of data marks where the cached bytes end. At the end of
  // the file this is 0 and the read ends without an error.
  cache_->data.resize(got);
  const size_t n = std::min(got, remaining);
  std::memcpy(buffer, cache_->data.data(), n);
  position_ += static_cast<int64_t>(n);
  done += n;
}

void ReadonlyFile::LockShared(int64_t, int64_t, bool) {
  m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
}

void ReadonlyFile::Unlock(int64_t, int64_t) { m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported); }

int64_t ReadonlyFile::Seek(int64_t offset) {
  if (HasError()) return -1;
  // The offset isn't compared with the file's size, and the cache is left alone; the next Read
  // decides whether it still fits.
  position_ = offset;
  return position_;
}

int64_t ReadonlyFile::SeekRel(int64_t delta) {
  if (HasError()) return -1;
  return Seek(position_ + delta);
}

int64_t ReadonlyFile::SeekEnd(int64_t delta) {
  if (HasError()) return -1;
  const int64_t size = Size();
  // Size has already stored the error.
  if (size < 0) return -1;
  return Seek(size + delta);
}

int64_t ReadonlyFile::Size() {
  if (HasError()) return -1;
  int64_t size = 0;
  const int result = OnCoroutine(quarry_file_get_proc(file_), [&] { return quarry_file_get_size(file_, &size); });
  if (result != 0) {
    m_error = Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_get_size", result, PathText(), nullptr);
    return -1;
  }
  return size;
}

Common::Error ReadonlyFile::ChangeLockLevel(int level) {
  const int result = OnCoroutine(quarry_file_get_proc(file_), [&] {
    RequestTimeout timeout(static_cast<int>(timeouts_.openCloseTimeoutMs));
    return quarry_file_change_lock_level(file_, level);
  });
  if (result != 0)
    return Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_change_lock_level", result, PathText(), nullptr);
  return Common::Error();
}

void ReadonlyFile::IOCTL(ioctl_argument& argument) {
  if (HasError()) return;
  if (argument.code == IoctlCode("ADVS")) {
    const auto& advise = reinterpret_cast<const IoctlAdvise&>(argument);
    // Advice of another form is ignored without an error, and an existing window stays as it is.
    if (advise.offset < 0 || advise.length <= 0 || advise.advice != 1) return;
    // A range that starts exactly at the window's end still extends it: start 100 and window 50
    // with advice for 150, length 100, give a window of 150.
    if (cache_ && advise.offset >= cache_->start && advise.offset <= cache_->start + cache_->window) {
      cache_->window = advise.offset + advise.length - cache_->start;
      return;
    }
    // Replacing the record also drops the cached bytes. Nothing is fetched until the next Read.
    cache_ = std::make_unique<CachedStream>();
    cache_->start = advise.offset;
    cache_->window = advise.length;
    return;
  }
  if (argument.code == IoctlCode("3LCK")) {
    const auto& lock = reinterpret_cast<const IoctlLock&>(argument);
    m_error = lock.command == 1 ? ChangeLockLevel(0) : FileErrors::Make(COMMON_LINE_TAG, FileErrors::kInvalidUsage);
    return;
  }
  if (argument.code == IoctlCode("PRED")) {
    // The caller gets a pointer to this same object, valid only as long as the file lives.
    reinterpret_cast<IoctlPread&>(argument).file = this;
    return;
  }
  file_object::IOCTL(argument);
}

}  // namespace Quarry::File
