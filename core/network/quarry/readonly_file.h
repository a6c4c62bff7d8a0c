// An open storage file read through the file layer: sequential reads with a position and an
// optional read-ahead of up to 4 MiB for an announced range, positional reads split into 4 MiB
// pieces read concurrently, the size, and lock-level changes. Append files build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/network/quarry/settings.h"
#include "standin/quarry_client/quarry_client.h"

namespace Quarry::File {

// The storage library reads at most this much per call.
constexpr uint32_t kMaxPiece = 4u << 20;
// Pieces of one positional read that are in flight at once: each holds a connection and a
// thread of the runtime, so a huge read must not take the whole pool.
constexpr unsigned kMaxConcurrentPieces = 8;

// The read-ahead state: an announced window from start, and the bytes cached from start on.
struct CachedStream {
  int64_t start = 0;
  int64_t window = 0;
  std::vector<unsigned char> data;
};

class ReadonlyFile : public ri_file, public pread_file {
 public:
  // Takes the open file (never null) and closes it when deleted.
  ReadonlyFile(quarry_file* file, OpsTimeouts timeouts);
  ~ReadonlyFile() override;

  using i_file::Read;
  void Read(void* buffer, size_t count, size_t& done) override;
  void LockShared(int64_t offset, int64_t length, bool wait) override;
  // Failures are stored as the file's error, as the file layer expects of positional reads.
  void Pread(void* buffer, int64_t offset, size_t count, size_t& done) override;
  int64_t Seek(int64_t offset) override;
  int64_t SeekRel(int64_t delta) override;
  int64_t SeekEnd(int64_t delta) override;
  int64_t Size() override;
  void Unlock(int64_t offset, int64_t length) override;
  void IOCTL(ioctl_argument& argument) override;

  // Reads at the offset without the position; the error is returned, and a stored error does
  // not stop it. Append files give their own, which the sequential read then uses.
  [[nodiscard]] virtual Common::Error ReadAt(void* buffer, int64_t offset, size_t count, size_t& done);
  [[nodiscard]] Common::Error ChangeLockLevel(int level);

  quarry_file* Handle() const { return file_; }
  const OpsTimeouts& Timeouts() const { return timeouts_; }
  // The read-ahead window, for tests of its bounds; null without one.
  const CachedStream* Cache() const { return cache_.get(); }

 protected:
  // The storage read itself, bounded by the read/write time-out.
  [[nodiscard]] Common::Error CoPread(void* buffer, int64_t offset, size_t count, size_t& done);
  const char* PathText() const;

  quarry_file* file_;
  OpsTimeouts timeouts_;
  int64_t position_ = 0;
  std::unique_ptr<CachedStream> cache_;

 private:
  void DirectRead(unsigned char*& buffer, size_t& remaining, size_t& done);
};

}  // namespace Quarry::File
