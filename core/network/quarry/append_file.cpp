/*
 * Appends to a file in remote storage, either with one storage write per call or through a list of
 * memory buffers that coroutines send in the background. In the buffered form, Write fills the
 * tail buffer, a full buffer gets its own coroutine, and syncs move confirmed_ forward so that
 * buffers at the head can be freed. Unconfirmed buffers stay in memory, because a timed-out
 * request is settled by a rollback that sends them again. Methods enter through OnCoroutine to
 * work on this shared list. Flush must come before destruction, which sends nothing more.
 */
#include "core/network/quarry/append_file.h"

#include <algorithm>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/quarry_ioctl.h"
#include "core/network/quarry/request_timeout.h"
#include "core/resizer/strata3/error_conversion.h"

namespace Quarry::File {

// The caller owns the returned object. Buffering depends on the feature bit, since it needs the
// storage to settle timed-out writes by rollback.
rio_file* CreateAppendFile(quarry_file* file, OpsTimeouts timeouts) {
  const uint32_t features =
      OnCoroutine(quarry_file_get_proc(file), [&] { return quarry_client_get_features(quarry_file_get_client(file)); });
  if (features & QUARRY_FEATURE_BUFFERED_APPEND) return new BufferedAppendFile(file, timeouts);
  return new AppendFile(file, timeouts);
}

// ---- AppendFile

AppendFile::AppendFile(quarry_file* file, OpsTimeouts timeouts) : ReadonlyFile(file, timeouts) {
  // During construction this virtual call stops at AppendFile, so no override of a derived class
  // runs before its members exist. If the seek fails, appendPosition_ keeps its initial value.
  const int64_t end = SeekEnd(0);
  if (end >= 0) appendPosition_ = end;
}

AppendFile::~AppendFile() = default;

void AppendFile::Read(void* buffer, size_t count, size_t& done) { ReadonlyFile::Read(buffer, count, done); }
void AppendFile::LockShared(int64_t offset, int64_t length, bool wait) {
  ReadonlyFile::LockShared(offset, length, wait);
}
int64_t AppendFile::Seek(int64_t offset) { return ReadonlyFile::Seek(offset); }
int64_t AppendFile::SeekRel(int64_t delta) { return ReadonlyFile::SeekRel(delta); }
int64_t AppendFile::SeekEnd(int64_t delta) { return ReadonlyFile::SeekEnd(delta); }
void AppendFile::Unlock(int64_t offset, int64_t length) { ReadonlyFile::Unlock(offset, length); }

int64_t AppendFile::Size() {
  const int64_t stored = ReadonlyFile::Size();
  if (stored < 0) return -1;
  // Bytes accepted by Write may still be in memory and unknown to the storage: with 4096 stored
  // and an append position of 5000, the size is 5000.
  return std::max(stored, appendPosition_);
}

// Makes a single storage request at the append position, whatever the read position is. A short
// write is not an error here: `written` tells how much went through, and the caller has to send
// the rest.
void AppendFile::Write(const void* data, size_t count, size_t& written) {
  written = 0;
  if (HasError()) return;
  const int result = OnCoroutine(quarry_file_get_proc(file_), [&] {
    RequestTimeout timeout(static_cast<int>(timeouts_.readWriteTimeoutMs));
    const quarry_iovec piece{data, count};
    return quarry_file_pwrite(file_, appendPosition_, &piece, 1);
  });
  if (result < 0) {
    m_error = Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_pwrite", result, PathText(), nullptr);
    return;
  }
  written = static_cast<size_t>(result);
  // The read position moves along only if it stood at the end. The comparison needs the old
  // appendPosition_, so it must come before the next line.
  if (position_ == appendPosition_) position_ += result;
  appendPosition_ += result;
}

void AppendFile::Flush() {
  if (HasError()) return;
  const int result = OnCoroutine(quarry_file_get_proc(file_), [&] {
    RequestTimeout timeout(static_cast<int>(timeouts_.readWriteTimeoutMs));
    return quarry_file_sync(file_, 0);
  });
  if (result != 0) m_error = Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_sync", result, PathText(), nullptr);
}

void AppendFile::Truncate(int64_t) {
  if (HasError()) return;
  m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported);
}

// The range is ignored, because the lock is a level held on the whole file. Waiting for it is not
// supported, so only an immediate attempt reaches ChangeLockLevel.
void AppendFile::LockExclusive(int64_t, int64_t, bool wait) {
  if (HasError()) return;
  m_error = wait ? FileErrors::Make(COMMON_LINE_TAG, FileErrors::kUnsupported) : ChangeLockLevel(2);
}

Common::Error AppendFile::PunchHoles(unsigned count, const quarry_hole* holes) {
  const int result = OnCoroutine(quarry_file_get_proc(file_), [&] {
    RequestTimeout timeout(static_cast<int>(timeouts_.readWriteTimeoutMs));
    return quarry_file_punch_holes(file_, count, holes);
  });
  if (result != 0) return Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_punch_holes", result, PathText(), nullptr);
  return Common::Error();
}

void AppendFile::IOCTL(ioctl_argument& argument) {
  if (HasError()) return;
  if (argument.code == IoctlCode("3LCK")) {
    // The code decides which structure lies behind the argument, so a caller must pass the type
    // that belongs to its code. Lock commands other than 2 and 3 fall through to ReadonlyFile.
    const uint32_t command = reinterpret_cast<const IoctlLock&>(argument).command;
    if (command == 3) {
      m_error = ChangeLockLevel(2);
      return;
    }
    if (command == 2) {
      m_error = ChangeLockLevel(1);
      return;
    }
  } else if (argument.code == IoctlCode("SHLS")) {
    const auto& request = reinterpret_cast<const IoctlPunchHoles&>(argument);
    m_error = PunchHoles(request.count, request.holes);
    return;
  } else if (argument.code == IoctlCode("SDAT")) {
    m_error = PunchHoles(1, &reinterpret_cast<const IoctlPunchHole&>(argument).hole);
    return;
  }
  ReadonlyFile::IOCTL(argument);
}

// ---- BufferedAppendFile

BufferedAppendFile::BufferedAppendFile(quarry_file* file, OpsTimeouts timeouts)
    : AppendFile(file, timeouts),
      syncRequested_(appendPosition_),
      confirmed_(appendPosition_),
      context_(pylon_context_alloc()) {
  // The list always has at least this one buffer, so head_ and tail_ can be used without null
  // checks. Bytes already in the file count as confirmed.
  head_ = tail_ = new WriteBuffer;
  head_->owner = this;
  head_->offset = appendPosition_;
}

BufferedAppendFile::~BufferedAppendFile() {
  try {
    OnCoroutine(quarry_file_get_proc(file_), [&] {
      pylon_context_cancel(context_);
      pylon_context_put(context_);
      // Cancelling the context makes waiting coroutines give up. Each one clears its own
      // `coroutine` field before it ends, so LastRunning finally returns null.
      for (WriteBuffer* running = LastRunning(); running != nullptr; running = LastRunning())
        (void)pylon_co_join(running->coroutine);
    });
  } catch (const Common::Error&) {
    // The runtime refused the move: the buffers are freed all the same.
  }
  while (head_ != nullptr) {
    WriteBuffer* next = head_->next;
    delete head_;
    head_ = next;
  }
}

int64_t BufferedAppendFile::KeptBytes() const {
  return OnCoroutine(quarry_file_get_proc(file_), [&] {
    int64_t bytes = 0;
    // Counts whole buffers, not their fill, so a nearly empty tail counts in full.
    for (const WriteBuffer* b = head_; b != nullptr; b = b->next) bytes += sizeof(WriteBuffer);
    return bytes;
  });
}

int64_t BufferedAppendFile::Confirmed() const {
  return OnCoroutine(quarry_file_get_proc(file_), [&] { return confirmed_; });
}

int BufferedAppendFile::StoragePwrite(int64_t offset, const void* data, uint32_t length) {
  const quarry_iovec piece{data, length};
  return quarry_file_pwrite(file_, offset, &piece, 1);
}

void BufferedAppendFile::KeepError(Common::Error error) {
  // The first error wins and is not cleared afterwards: each later Write or Flush reports it
  // again, even if the caller has already taken m_error.
  if (writeError_.IsSuccess()) {
    writeError_ = std::move(error);
    WakeAll();
  }
}

void BufferedAppendFile::WriteCoroutine(void* argument) {
  auto* buffer = static_cast<WriteBuffer*>(argument);
  BufferedAppendFile* self = buffer->owner;
  while (!self->MaySend(buffer)) {
    if (pylon_co_wait(&self->sendQueue_) != 0) {
      // Only the file's destruction cancels its context: nothing more is sent.
      buffer->coroutine = nullptr;
      pylon_co_waitqueue_wakeup_all(&self->sendQueue_);
      return;
    }
  }
  {
    // A short write is sent again from where it stopped, so no gap is left in the file; a
    // write that takes nothing at all is the file's error.
    uint32_t sent = 0;
    while (sent < buffer->fill) {
      int result;
      {
        RequestTimeout timeout(static_cast<int>(self->timeouts_.readWriteTimeoutMs));
        result = self->StoragePwrite(buffer->offset + sent, buffer->data + sent, buffer->fill - sent);
      }
      if (result == -PYLON_ETIMEDOUT) {
        // After a timeout nobody knows whether the bytes arrived, so this is not kept as an error.
        // The buffer stays in the list until PerformRollback learns the real size.
        self->rollbackNeeded_ = true;
        self->WakeAll();
        break;
      }
      if (result < 0) {
        self->KeepError(Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_pwrite", result, self->PathText(), nullptr));
        break;
      }
      if (result == 0) {
        Common::Error full = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kDiskFull);
        full.AddSuberror(
            Strata3::ToCommonError(COMMON_LINE_TAG, "quarry_file_pwrite", -PYLON_ENOSPC, self->PathText(), nullptr));
        self->KeepError(full);
        break;
      }
      sent += static_cast<uint32_t>(std::min<int>(result, static_cast<int>(buffer->fill - sent)));
    }
    const int64_t end = buffer->offset + buffer->fill;
    // No sync is started after an error or while a rollback is pending. Below the threshold, the
    // sync is left to a later buffer or to Flush.
    if (sent == buffer->fill && self->writeError_.IsSuccess() && !self->rollbackNeeded_ &&
        end >= self->syncRequested_ + kSyncEveryBytes)
      self->PerformSync(end);
  }
  // Clearing the field marks the buffer as finished, and FreeRetired may then delete it, so
  // `buffer` must not be touched after this line.
  buffer->coroutine = nullptr;
  pylon_co_waitqueue_wakeup_all(&self->sendQueue_);
  self->FreeRetired();
}

// Only unfinished buffers earlier in the list count, so older data goes first. If the limit were
// 2, a buffer with two unfinished ones before it would wait on sendQueue_ until one of them ends.
bool BufferedAppendFile::MaySend(const WriteBuffer* buffer) const {
  unsigned ahead = 0;
  for (const WriteBuffer* b = head_; b != nullptr && b != buffer; b = b->next)
    if (b->coroutine != nullptr && ++ahead >= kMaxWritesInFlight) return false;
  return true;
}

void BufferedAppendFile::StartWrite(WriteBuffer* buffer) {
  buffer->coroutine = pylon_co_create(context_, WriteCoroutine, buffer);
  // Without a coroutine the unsent buffer would look finished, so the failure has to become the
  // file's error.
  if (buffer->coroutine == nullptr) KeepError(FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory));
}

void BufferedAppendFile::NewTail() {
  auto* fresh = new WriteBuffer;
  fresh->owner = this;
  // appendPosition_ must already include the bytes of the full buffer, or the new one would
  // overlap it. The write is started last, when the full buffer is linked in and is no longer the
  // tail.
  fresh->offset = appendPosition_;
  WriteBuffer* full = tail_;
  full->next = fresh;
  tail_ = fresh;
  StartWrite(full);
}

void BufferedAppendFile::PerformSync(int64_t end) {
  // Set before the request, which can yield: buffers that finish meanwhile measure their distance
  // from the new mark and do not ask for the same sync again.
  syncRequested_ = end;
  int result;
  {
    RequestTimeout timeout(static_cast<int>(timeouts_.readWriteTimeoutMs));
    result = quarry_file_sync(file_, 0);
  }
  if (result == 0) {
    // Syncs may finish out of order, so an older one must not move the mark back.
    confirmed_ = std::max(confirmed_, end);
  } else if (result == -PYLON_ETIMEDOUT) {
    rollbackNeeded_ = true;
    WakeAll();
  } else {
    KeepError(Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_sync", result, PathText(), nullptr));
  }
}

void BufferedAppendFile::FreeRetired() {
  // Frees from the head only and stops at the first buffer still needed, which keeps the list
  // contiguous up to the append position. The tail is never freed, even when it is empty.
  while (head_ != tail_ && head_->coroutine == nullptr &&
         head_->offset + static_cast<int64_t>(head_->fill) <= confirmed_) {
    WriteBuffer* retired = head_;
    head_ = retired->next;
    delete retired;
    WakeAll();
  }
}

BufferedAppendFile::WriteBuffer* BufferedAppendFile::LastRunning() const {
  WriteBuffer* last = nullptr;
  for (WriteBuffer* b = head_; b != nullptr; b = b->next)
    if (b->coroutine != nullptr) last = b;
  return last;
}

// Must run only when no write coroutine is left, which both callers ensure through LastRunning. It
// takes the file's size as the point up to which data arrived and sends the rest again.
void BufferedAppendFile::PerformRollback() {
  int result = quarry_file_confirm_rollback(file_);
  if (result != 0) {
    writeError_ = Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_confirm_rollback", result, PathText(), nullptr);
    WakeAll();
    return;
  }
  int64_t size = 0;
  result = quarry_file_get_size(file_, &size);
  if (result != 0) {
    writeError_ = Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_get_size", result, PathText(), nullptr);
    WakeAll();
    return;
  }
  // Below confirmed_, the lost bytes may already have been freed and cannot be resent; above
  // appendPosition_, the file holds more than was appended here. Neither can be repaired from
  // memory.
  if (size < confirmed_ || size > appendPosition_) {
    writeError_ =
        Strata3::CreateError(COMMON_LINE_TAG, "quarry_file_confirm_rollback", -PYLON_ETIMEDOUT, PathText(), nullptr);
    WakeAll();
    return;
  }
  confirmed_ = syncRequested_ = size;
  rollbackNeeded_ = false;
  FreeRetired();
  // Cuts off the part of the head that arrived. With offset 1000, fill 500 and size 1200, drop is
  // 200, the last 300 bytes move to the front and the offset becomes 1200.
  if (head_->offset < confirmed_) {
    const uint32_t drop = static_cast<uint32_t>(confirmed_ - head_->offset);
    std::memmove(head_->data, head_->data + drop, head_->fill - drop);
    head_->fill -= drop;
    head_->offset = confirmed_;
  }
  // The tail is left out: it is still being filled and is sent by NewTail.
  for (WriteBuffer* b = head_; b != tail_; b = b->next) StartWrite(b);
}

void BufferedAppendFile::Write(const void* data, size_t count, size_t& written) {
  written = 0;
  if (HasError()) return;
  if (!writeError_.IsSuccess()) {
    m_error = writeError_;
    return;
  }
  written = count;
  if (position_ == appendPosition_) position_ += static_cast<int64_t>(count);
  OnCoroutine(quarry_file_get_proc(file_), [&] { WriteOnCoroutine(static_cast<const unsigned char*>(data), count); });
}

void BufferedAppendFile::WriteOnCoroutine(const unsigned char* data, size_t count) {
  while (count > 0) {
    const size_t room = kWriteBufferBytes - tail_->fill;
    const size_t n = std::min(room, count);
    std::memcpy(tail_->data + tail_->fill, data, n);
    tail_->fill += static_cast<uint32_t>(n);
    appendPosition_ += static_cast<int64_t>(n);
    data += n;
    count -= n;
    if (tail_->fill == kWriteBufferBytes) NewTail();
  }
  for (;;) {
    if (!writeError_.IsSuccess()) {
      m_error = writeError_;
      return;
    }
    // Limits memory by holding the caller back while too much is unconfirmed. A pending rollback
    // does not delay a Write below this limit; it is handled once the limit is passed or in Flush.
    if (appendPosition_ - head_->offset <= kMaxNotDurableBytes) return;
    if (rollbackNeeded_) {
      if (WriteBuffer* running = LastRunning())
        (void)pylon_co_join(running->coroutine);
      else
        PerformRollback();
      continue;
    }
    (void)pylon_co_wait(&waitQueue_);
  }
}

void BufferedAppendFile::Flush() {
  if (HasError()) return;
  if (!writeError_.IsSuccess()) {
    m_error = writeError_;
    return;
  }
  OnCoroutine(quarry_file_get_proc(file_), [&] { FlushOnCoroutine(); });
}

void BufferedAppendFile::FlushOnCoroutine() {
  // Sends a partly filled tail too, so buffers in the list can be shorter than kWriteBufferBytes.
  if (tail_->fill > 0) NewTail();
  for (;;) {
    if (!writeError_.IsSuccess()) {
      m_error = writeError_;
      return;
    }
    if (confirmed_ >= appendPosition_) return;
    // Running writes are joined first, so a rollback or the final sync starts only when none is in
    // flight. A timeout in that sync leads to another round, which ends with everything confirmed
    // or with an error.
    if (WriteBuffer* running = LastRunning()) {
      (void)pylon_co_join(running->coroutine);
    } else if (rollbackNeeded_) {
      PerformRollback();
    } else {
      PerformSync(appendPosition_);
      FreeRetired();
    }
  }
}

Common::Error BufferedAppendFile::ReadAt(void* out, int64_t offset, size_t count, size_t& done) {
  done = 0;
  return OnCoroutine(quarry_file_get_proc(file_), [&]() -> Common::Error {
    if (offset >= appendPosition_) return Common::Error();
    if (offset + static_cast<int64_t>(count) <= head_->offset) return CoPread(out, offset, count, done);
    if (offset + static_cast<int64_t>(count) > appendPosition_) count = static_cast<size_t>(appendPosition_ - offset);
    auto* buffer = static_cast<unsigned char*>(out);
    const int64_t end = offset + static_cast<int64_t>(count);
    // Memory is copied before the storage is read, because CoPread can yield and buffers may be
    // freed meanwhile.
    for (WriteBuffer* b = head_; b != nullptr && b->offset < end; b = b->next) {
      const int64_t bufferEnd = b->offset + static_cast<int64_t>(b->fill);
      if (bufferEnd <= offset) continue;
      const int64_t from = std::max(offset, b->offset);
      const int64_t to = std::min(end, bufferEnd);
      std::memcpy(buffer + (from - offset), b->data + (from - b->offset), static_cast<size_t>(to - from));
    }
    if (offset < head_->offset) {
      const size_t stored = static_cast<size_t>(head_->offset - offset);
      size_t got = 0;
      Common::Error error = CoPread(buffer, offset, stored, got);
      // A short storage read leaves a gap before the copied bytes, so only the part before it
      // counts. With head_->offset 1000, a read of 400 bytes at 900 needs 100 from storage; if 60
      // arrive, done is 60, otherwise 400.
      done = got == stored ? count : got;
      return error;
    }
    done = count;
    return Common::Error();
  });
}

}  // namespace Quarry::File
