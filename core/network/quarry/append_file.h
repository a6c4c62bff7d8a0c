// Storage files are written by appending only. A plain append file sends each write straight to
// the end of the file; a buffered one (when the storage offers buffered appends) collects 256 KiB
// buffers, sends each by a coroutine of its own, asks for durability every 16 MiB, holds a
// writer back while more than 32 MiB are not yet durable, and after a time-out rolls the file
// back to its durable size and sends the kept buffers again. Both read like the read-only file.
#pragma once

#include <cstdint>

#include "core/network/quarry/readonly_file.h"
#include "standin/pylon_io/pylon_io.h"

namespace Quarry::File {

constexpr uint32_t kWriteBufferBytes = 256u * 1024;
constexpr int64_t kSyncEveryBytes = 16ll << 20;
constexpr int64_t kMaxNotDurableBytes = 32ll << 20;
// Background writes on the wire at once, oldest first. The storage applies appends in file
// order and holds a later one until the earlier ones arrive, so writes that took every pooled
// connection while an earlier one waited for a connection would stall each other until they
// all time out, and the resend after the rollback would do the same again.
constexpr unsigned kMaxWritesInFlight = 8;

// A new append file over the open file, buffered when the storage reports feature bit 0.
// When the size query fails the file still comes back, holding that error.
rio_file* CreateAppendFile(quarry_file* file, OpsTimeouts timeouts);

class AppendFile : public ReadonlyFile, public rio_file {
 public:
  // Starts at the end of the file: the position and the append position are its size.
  AppendFile(quarry_file* file, OpsTimeouts timeouts);
  ~AppendFile() override;

  // The two read paths meet in the read-only file.
  using ReadonlyFile::Read;
  void Read(void* buffer, size_t count, size_t& done) override;
  void LockShared(int64_t offset, int64_t length, bool wait) override;
  int64_t Seek(int64_t offset) override;
  int64_t SeekRel(int64_t delta) override;
  int64_t SeekEnd(int64_t delta) override;
  void Unlock(int64_t offset, int64_t length) override;

  // The storage size, or the append position when that is larger.
  int64_t Size() override;
  void IOCTL(ioctl_argument& argument) override;
  using ro_file::Write;
  void Write(const void* data, size_t count, size_t& written) override;
  void Flush() override;
  void Truncate(int64_t size) override;
  void LockExclusive(int64_t offset, int64_t length, bool wait) override;

  [[nodiscard]] Common::Error PunchHoles(unsigned count, const quarry_hole* holes);
  int64_t AppendPosition() const { return appendPosition_; }

 protected:
  int64_t appendPosition_ = 0;
};

class BufferedAppendFile : public AppendFile {
 public:
  BufferedAppendFile(quarry_file* file, OpsTimeouts timeouts);
  // Drops what was not written: callers that need their data call Flush first.
  ~BufferedAppendFile() override;

  using ro_file::Write;
  void Write(const void* data, size_t count, size_t& written) override;
  void Flush() override;
  // Serves the kept buffers from memory and the rest from the storage.
  [[nodiscard]] Common::Error ReadAt(void* buffer, int64_t offset, size_t count, size_t& done) override;

  // For the tests of memory bounds: bytes held in buffers now, and the durable end. Read under
  // the process's baton, as the write coroutines change both.
  int64_t KeptBytes() const;
  int64_t Confirmed() const;

 protected:
  // One storage write; tests replace it to see how short writes are handled.
  virtual int StoragePwrite(int64_t offset, const void* data, uint32_t length);

 private:
  struct WriteBuffer {
    WriteBuffer* next = nullptr;
    BufferedAppendFile* owner = nullptr;
    pylon_co* coroutine = nullptr;
    int64_t offset = 0;
    uint32_t fill = 0;
    unsigned char data[kWriteBufferBytes];
  };

  static void WriteCoroutine(void* buffer);
  bool MaySend(const WriteBuffer* buffer) const;
  void StartWrite(WriteBuffer* buffer);
  void NewTail();
  void PerformSync(int64_t end);
  void PerformRollback();
  void FreeRetired();
  WriteBuffer* LastRunning() const;
  void KeepError(Common::Error error);
  void WakeAll() { pylon_co_waitqueue_wakeup_all(&waitQueue_); }
  void WriteOnCoroutine(const unsigned char* data, size_t count);
  void FlushOnCoroutine();

  int64_t syncRequested_ = 0;
  int64_t confirmed_ = 0;
  WriteBuffer* head_ = nullptr;
  WriteBuffer* tail_ = nullptr;
  pylon_context* context_ = nullptr;
  pylon_waitqueue waitQueue_{};
  pylon_waitqueue sendQueue_{};  // write coroutines waiting for their turn on the wire
  bool rollbackNeeded_ = false;
  Common::Error writeError_;
};

}  // namespace Quarry::File
