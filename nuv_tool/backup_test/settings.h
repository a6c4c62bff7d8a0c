// The backup test's settings, its per-run measurement and outcome, the progress callback, the
// process-wide cancel flag and the names of the archive compression levels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/common/string.h"

namespace BackupTest {

struct Config {
  uint64_t totalSize = 268435456;  // bytes of test data written as one archive item
  uint64_t writeChunkSize = 65536;
  uint64_t readChunkSize = 1048576;  // also each reader's buffer
  int32_t compressionLevel = 2;      // 0 none to 3 high
  bool dedup = false;
  bool skipRead = false;
  bool keepArchive = false;     // keep the test archive after a successful run
  uint32_t maxConnections = 0;  // 0: one run with 1 connection
};

struct ConnectionTestResult {
  uint32_t maxConnections = 0;
  uint64_t bytesWritten = 0;
  uint64_t writeTimeMs = 0;
  double writeSpeedMbps = 0;  // decimal megabits per second
  uint64_t bytesRead = 0;     // 0 when the read phase was skipped
  uint64_t readTimeMs = 0;
  double readSpeedMbps = 0;
  uint64_t totalTimeMs = 0;  // writeTimeMs + readTimeMs
  bool success = false;
  Common::String errorMessage;
};

struct Result {
  bool success = false;
  Common::String errorMessage;
  uint64_t totalSize = 0;
  std::vector<ConnectionTestResult> connectionResults;  // one per run, in run order
  int32_t compressionLevel = 0;
  bool dedup = false;
};

// (phase "write" or "read", connection count, bytes done, phase total). May be empty.
using ProgressCallback = std::function<void(const char* phase, unsigned connections, uint64_t done, uint64_t total)>;

// Set by the test's Ctrl+C callback, cleared when a test starts; the producers, workers and
// watchers read it without a lock.
extern std::atomic<bool> g_cancelRequested;

// "none", "low", "normal", "high" for 0 to 3; "unknown" otherwise.
const char* GetCompressionName(int level);
// The level of a name or digit of the table, compared exactly; -1 for anything else.
int ParseCompressionLevel(const Common::String& text);

// Decimal megabits per second of bytes moved in whole milliseconds; 0 for no elapsed time, so
// a phase too quick to measure never divides by zero.
double ThroughputMbps(uint64_t bytes, uint64_t milliseconds);

}  // namespace BackupTest
