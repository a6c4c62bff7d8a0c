// The storage speed test: one test file written to the account's top storage directory in
// chunks, read back in chunks and deleted, each direction timed. It runs on the tool's main
// thread; an interrupt only sets the cancel flag, which the loops test after every chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/string.h"
#include "core/network/quarry/client.h"
#include "core/network/quarry/dir.h"
#include "nuv_tool/session/records.h"
#include "nuv_tool/session/session.h"

namespace SpeedTest {

constexpr std::uint64_t kDefaultWriteChunk = 262144;  // 256 KiB
constexpr std::uint64_t kDefaultReadChunk = 4194304;  // 4 MiB
constexpr const char* kTestFileName = "nuv_speedtest.dat";

// Codes of the speed test's own errors (no module).
constexpr unsigned int kOpenFailed = 0xE001;
constexpr unsigned int kNoSpace = 0xE003;
constexpr unsigned int kCreateFailed = 0xE004;
constexpr unsigned int kWriteFailed = 0xE005;
constexpr unsigned int kFlushFailed = 0xE006;
constexpr unsigned int kOpenReadFailed = 0xE007;
constexpr unsigned int kReadFailed = 0xE008;
constexpr unsigned int kIncompleteRead = 0xE009;

struct Config {
  std::uint64_t testSize = 0;
  std::uint64_t writeChunk = 0;  // 0: kDefaultWriteChunk
  std::uint64_t readChunk = 0;   // 0: kDefaultReadChunk
  std::uint32_t minFreeSpaceMb = 0;
  std::uint32_t reserved = 0;  // the caller's; not read here
};

struct Capacity {
  std::int64_t total = 0;
  std::int64_t free = 0;
  std::int64_t available = 0;  // negative when the account uses more than its capacity
  bool valid = false;
};

struct TransferResult {
  std::uint64_t bytes = 0;
  std::uint64_t milliseconds = 0;
  double mbps = 0;  // decimal megabits per second
};

struct ConnectionTestResult {
  std::uint32_t connections = 0;
  TransferResult write;
  TransferResult read;
  std::uint64_t totalMilliseconds = 0;
  bool success = false;
  Common::String errorText;
};

struct Result {
  bool success = false;
  Common::String errorText;
  std::uint64_t testSize = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t availableBytes = 0;
  bool capacityRead = false;
  std::vector<ConnectionTestResult> measurements;
};

// (operation "write" or "read", connection count, bytes done, bytes total). May be empty.
using ProgressCallback = std::function<void(const std::string& operation, std::uint32_t connections, std::uint64_t done,
                                            std::uint64_t total)>;

// Cleared when a run starts, set by its interrupt callback; stays set until the next run.
extern std::atomic<bool> g_cancelRequested;

// The directory of one measurement and the test file in it. Destroyed before the file was
// marked cleaned up, it removes the file (TryCleanup) and swallows what that raises.
class SpeedTestStorageDir {
 public:
  SpeedTestStorageDir(Quarry::File::Dir* dir, Common::String fileName) : dir_(dir), fileName_(std::move(fileName)) {}
  ~SpeedTestStorageDir();
  SpeedTestStorageDir(const SpeedTestStorageDir&) = delete;
  SpeedTestStorageDir& operator=(const SpeedTestStorageDir&) = delete;

  Quarry::File::Dir* Get() const { return dir_.get(); }
  const Common::String& FileName() const { return fileName_; }
  void MarkCleanedUp() { cleanedUp_ = true; }
  // One removal after a 100 ms pause; never throws.
  void TryCleanup() noexcept;
  // Takes the directory's last error; success without a directory.
  Common::Error GetError();

 private:
  std::unique_ptr<Quarry::File::Dir> dir_;
  Common::String fileName_;
  bool cleanedUp_ = false;
};

// Throws Common::Error 0xE001 to 0xE009 as the phases fail; a cancellation noticed between the
// phases is an unsuccessful result with "Test cancelled by user".
Result RunSpeedTest(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                    const NuvSession::Session& session, const Config& config, const ProgressCallback& progress);

// A client for the storage address (host, and port when given, else 44445) with the certificate
// of the file and the session's time-outs; the connection count only appears in the log line.
// Throws 0xE001, std::invalid_argument for a port text that starts with no digit and
// std::out_of_range for a port past 65535.
std::shared_ptr<Quarry::Client> CreateClient(const Common::String& certificatePath,
                                             const Common::String& storageAddress, std::uint32_t connections,
                                             const NuvSession::Session& session);

// The directory's drive size; invalid (and logged) when it cannot be read.
Capacity CheckCapacity(Quarry::File::Dir* dir);

TransferResult RunWriteTest(SpeedTestStorageDir& dir, const Common::String& fileName, std::uint64_t totalBytes,
                            std::uint64_t chunkBytes, const ProgressCallback& progress, std::uint32_t connections);
TransferResult RunReadTest(SpeedTestStorageDir& dir, const Common::String& fileName, std::uint64_t expectedBytes,
                           std::uint64_t chunkBytes, const ProgressCallback& progress, std::uint32_t connections);

// Decimal megabits per second of bytes in whole milliseconds; 0 when no time passed.
double Mbps(std::uint64_t bytes, std::uint64_t milliseconds);

}  // namespace SpeedTest
