// The speed test's results as the operations layer shows them; upload is the engine's write,
// download its read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/string.h"

struct ConnectionSpeedResult {
  std::uint32_t connections = 0;
  double uploadMbps = 0;
  double downloadMbps = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t uploadMs = 0;
  std::uint64_t downloadMs = 0;
  std::uint64_t totalMs = 0;
  bool success = false;
  Common::String errorText;
};

struct SpeedTestResult {
  bool success = false;
  Common::String errorText;
  std::uint64_t testSize = 0;
  // Zero when the storage's capacity was not read.
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t availableBytes = 0;
  std::vector<ConnectionSpeedResult> results;
};

// The size used when the caller passes 0: 128 MiB.
constexpr std::uint64_t kDefaultSpeedTestSize = 134217728;
