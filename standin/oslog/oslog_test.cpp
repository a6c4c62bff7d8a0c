/*
 * Captures log lines through a sink to check their formatting and length, then removes the sink
 * and logs once more.
 */
#include "standin/oslog/oslog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(OsLog, FormatsLinesIntoTheSinkAndCutsLongOnes) {
  std::vector<std::pair<OsLog::Level, std::string>> lines;
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  OsLog::SetSinkForTesting([&](OsLog::Level l, const std::string& s) { lines.emplace_back(l, s); });
  OsLog::Log(OsLog::Level::Error, "Validation failed. Attributes: %s %d", "{pid = 7}", 3);
  // A peer-chosen text that looks like a format is only text.
  OsLog::Log(OsLog::Level::Info, "%s", "%n%s%s");
  OsLog::Log(OsLog::Level::Info, "%s", std::string(10000, 'x').c_str());
  OsLog::SetSinkForTesting({});
  OsLog::Log(OsLog::Level::Debug, "to syslog, not to the sink");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, OsLog::Level::Error);
  EXPECT_EQ(lines[0].second, "Validation failed. Attributes: {pid = 7} 3");
  EXPECT_EQ(lines[1].second, "%n%s%s");
  // The 4096-byte line buffer keeps one byte for the terminator.
  EXPECT_EQ(lines[2].second.size(), 4095u);
}

}  // namespace
