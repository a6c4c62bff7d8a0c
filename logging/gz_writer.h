#pragma once

// The writer of gzip chunk files: every numbered file is a run of independent gzip members of
// at most about 64 KiB of text each, so that a crash damages at most the member being written.
// Opening an existing file checks its last members, cuts off what is damaged and logs the
// readable part of it again.

#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/common/mutex.h"
#include "logging/log_scope_backend.h"

namespace Logging {

inline constexpr std::size_t kChunkSize = 65536;
extern const char* const kRestoredBegin;
extern const char* const kRestoredEnd;

// What the check of a file's tail found.
struct TailVerdict {
  bool found = false;            // a valid member ends the kept part
  std::int64_t keepEnd = 0;      // the file's new end
  std::int64_t validOffset = 0;  // header of the last valid member (when found)
  std::uint32_t validLength = 0;
  bool damaged = false;  // something other than empty members was cut
  std::string restored;  // readable text of the cut members, in file order
};

// Examines the last bytes of a chunk file (tail starts at file offset tailOffset and reaches the
// file's end). Pure: the caller decides what to cut.
TailVerdict VerifyTail(std::int64_t tailOffset, const unsigned char* tail, std::size_t length);

class GzWriter : public LogScopeBackend::LogWriter {
 public:
  GzWriter(const std::string& folder, LogScopeConfig* config, LogScopeBackend* backend);
  ~GzWriter() override;

  int ApplyConfig() override;
  void Write(std::span<const char> data, std::span<const std::size_t> sizes) override;
  void Flush() override;
  int ReadLog(int count, std::string& out, int file) override;
  std::string GenerateName(int n, bool fullPath) override;
  void RotateLogs() override;

  int StartIo();
  int Verify();
  int BeginChunk(std::int64_t offset);
  void CompleteChunk();
  void Close();
  int Lock();
  int Truncate(std::int64_t length);
  int TruncateAndBeginChunk(std::int64_t offset);
  std::int64_t GetLogSize();
  int UnpackToString(std::string& out, int file);

 private:
  // Deflates text into the open member and writes what it produced; false on a write error.
  bool Deflate(const char* text, std::size_t length, int flush);
  bool WriteOut(std::size_t produced);
  // After a failed write the member is cut back to its start and written again from the text it
  // held, so lines already handed over survive a full disk.
  bool RecoverMember();

  int Handle = -1;
  bool NeedUnlock = false;
  std::time_t lastWriteTime_ = 0;
  bool memberOpen_ = false;
  bool broken_ = false;  // the open member's bytes on disk are incomplete
  z_stream stream_{};
  bool streamReady_ = false;
  std::int64_t chunkStart_ = 0;
  std::int64_t writePos_ = 0;
  std::string memberText_;
  std::vector<unsigned char> out_;
  std::string name_;
  std::uint64_t ThreadId = 0;
  Mutex lock_;
};

}  // namespace Logging
