/*
 * Looks compression levels up in one fixed table, by number for display and by name or digit for
 * parsing, and turns a byte count and a duration into a rate.
 */
#include "nuv_tool/backup_test/settings.h"

#include <string>

namespace BackupTest {

std::atomic<bool> g_cancelRequested{false};

namespace {

struct LevelName {
  int level;
  const char* name;
  const char* digit;
};

constexpr LevelName kLevels[] = {{0, "none", "0"}, {1, "low", "1"}, {2, "normal", "2"}, {3, "high", "3"}};

}  // namespace

const char* GetCompressionName(int level) {
  for (const auto& entry : kLevels) {
    if (entry.level == level) return entry.name;
  }
  return "unknown";
}

int ParseCompressionLevel(const Common::String& text) {
  const std::string narrow = Common::ToStdString(text);
  for (const auto& entry : kLevels) {
    if (narrow == entry.name || narrow == entry.digit) return entry.level;
  }
  return -1;
}

double ThroughputMbps(uint64_t bytes, uint64_t milliseconds) {
  const double seconds = static_cast<double>(milliseconds) / 1000.0;
  if (seconds <= 0) return 0;
  // 268435456 bytes in 2000 ms are 2147483648 bits over 2 seconds, which gives 1073.741824.
  return static_cast<double>(bytes) * 8 / (seconds * 1000000.0);
}

}  // namespace BackupTest
