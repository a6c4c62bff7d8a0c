#pragma once

// The writer of plain-text numbered files, and the process-wide background compressor that
// packs each file rotated out of place 0 when the channel asks for it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/mutex.h"
#include "logging/file_io.h"
#include "logging/log_scope_backend.h"

namespace Logging {

class TxtWriter : public LogScopeBackend::LogWriter, public FileIo {
 public:
  TxtWriter(const std::string& folder, LogScopeConfig* config, LogScopeBackend* backend)
      : LogWriter(folder, config, backend) {}
  ~TxtWriter() override { Close(); }

  int ApplyConfig() override;
  void Write(std::span<const char> data, std::span<const std::size_t> sizes) override;
  void Flush() override {}
  int ReadLog(int count, std::string& out, int file) override;
  std::string GenerateName(int n, bool fullPath) override;
  bool RenameFirstLog(const std::string& from, const std::string& to) override;
  std::string GetPathName(int n) override { return GenerateName(n, true); }
  bool RotateOneDayLogs();

 private:
  // Closes file 0, rotates and opens a fresh file 0. When file 0 could not be moved it is kept
  // and appended to, and the rotation is tried again at the next limit.
  bool Rotate();

  std::uint64_t ThreadId = 0;
  Mutex lock_;
};

namespace GzCompressor {
// Queues source to be packed into target and then to replace it; names are the paths a later
// rotation may move source to before it is packed.
void Schedule(const std::string& source, const std::string& target, const std::vector<std::string>& names);
// Packs what is queued and accepts nothing more, for the rest of the process.
void Shutdown();
// Waits until the queue is empty and the thread has ended; for tests.
void WaitIdleForTesting();
// Held by a rotation while it moves the numbered files, and by the compressor while it finds
// where a packed file now stands and puts the packed copy there: a rotation between the two
// would have the copy replace the file rotated into that place.
std::mutex& PlacementLock();
}  // namespace GzCompressor

}  // namespace Logging
