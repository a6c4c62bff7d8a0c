// The log set-up against the real logging library: the folder it makes, the files of the run
// and where the core library's events land.
#include "nuv_tool/log/nuv_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/common/events.h"
#include "core/common/testing/temp_folder.h"
#include "nuv_tool/log/nuv_line.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string FileOf(const std::string& stem) {
  return NuvLog::LogDirectoryUtf8() + "/" + stem + NuvLog::GetLogTimestamp() + ".log";
}

void RaiseEvent(Common::EventLevel level, const char* text) { Common::Event(level, 0x2a, 0x1f, text); }

class NuvLogRun : public ::testing::Test {
 protected:
  void TearDown() override {
    NuvLog::Shutdown();
    NuvLog::Shutdown();  // the second call does nothing
  }
  CommonTesting::TempFolder temp_;
};

// Before any start: no timestamp and no folder to hand to the report.
TEST(NuvLogBefore, NothingIsKnownBeforeInitialize) {
  EXPECT_FALSE(NuvLog::IsInitialized());
  EXPECT_EQ(NuvLog::GetLogTimestamp(), "");
  EXPECT_EQ(NuvLog::LogDirectoryUtf8(), ".");
  EXPECT_EQ(NuvLog::GetLogDirectory(), nullptr);
}

TEST_F(NuvLogRun, QuotedMissingFolderIsCreatedAndEveryChannelHasItsFile) {
  const std::string wanted = temp_ / "deep/er/logs";
  ASSERT_TRUE(NuvLog::Initialize(false, "\"" + wanted + "\"", NuvLog::GivenFolder));
  EXPECT_TRUE(NuvLog::Initialize(true, "/nonexistent", NuvLog::GivenFolder)) << "a second call changes nothing";
  const std::string canonical = std::filesystem::canonical(wanted).string();
  EXPECT_EQ(NuvLog::LogDirectoryUtf8(), canonical);
  EXPECT_EQ(NuvLog::GetLogTimestamp().size(), 15u);
  EXPECT_EQ(NuvLog::GetLogTimestamp()[8], '_');

  RaiseEvent(Common::EventLevelDebug, "debug-event-text");
  RaiseEvent(Common::EventLevelInformation, "info-event-text");
  RaiseEvent(Common::EventLevelWarning, "warning-event-text");
  RaiseEvent(Common::EventLevelCriticalError, "critical-event-text");
  NUV_DETAIL(Debug, "detail-line");
  NUV_LOG("hx-rpc-client", Common::EventLevelDebug, "rpc-line");
  NUV_LOG("pylon", Common::EventLevelDebug, "pylon-line");
  std::unique_ptr<i_dir> dir(NuvLog::GetLogDirectory());
  EXPECT_NE(dir, nullptr);
  NuvLog::Shutdown();

  const std::string event = ReadFile(FileOf("nuv_event_"));
  EXPECT_NE(event.find("NUV Logging initialized"), std::string::npos);
  EXPECT_NE(event.find("  Log directory: " + canonical), std::string::npos);
  EXPECT_NE(event.find("  Verbose mode: OFF"), std::string::npos);
  EXPECT_NE(event.find("  Trace level: INFORMATION"), std::string::npos);
  EXPECT_NE(event.find("[Module:0x2a] info-event-text"), std::string::npos);
  EXPECT_NE(event.find("[WARNING Module:0x2a Code:0x1f] warning-event-text"), std::string::npos);
  EXPECT_NE(event.find("[ERROR Module:0x2a Code:0x1f] critical-event-text"), std::string::npos);
  EXPECT_NE(event.find("NUV Logging shutdown"), std::string::npos);
  EXPECT_NE(ReadFile(FileOf("nuv_detail_")).find("detail-line"), std::string::npos);
  EXPECT_NE(ReadFile(FileOf("nuv_rpc_")).find("rpc-line"), std::string::npos);
  EXPECT_NE(ReadFile(FileOf("nuv_pylon_")).find("pylon-line"), std::string::npos);
  EXPECT_NE(ReadFile(FileOf("nuv_detail_")).find("GetLogDirectory: successfully opened"), std::string::npos);
  EXPECT_FALSE(Exists(FileOf("nuv_subsystem_")));
  // Debug events go nowhere without verbose mode.
  for (const char* stem : {"nuv_console_", "nuv_event_", "nuv_detail_", "nuv_rpc_", "nuv_pylon_"}) {
    EXPECT_EQ(ReadFile(FileOf(stem)).find("debug-event-text"), std::string::npos) << stem;
  }
}

TEST_F(NuvLogRun, VerboseModeWritesDebugEventsToTheSubsystemFile) {
  ASSERT_TRUE(NuvLog::Initialize(true, temp_.Path(), NuvLog::GivenFolder));
  RaiseEvent(Common::EventLevelDebug, "debug-event-text");
  NuvLog::Shutdown();
  EXPECT_NE(ReadFile(FileOf("nuv_subsystem_")).find("[Module:0x2a Code:0x1f] debug-event-text"), std::string::npos);
  const std::string event = ReadFile(FileOf("nuv_event_"));
  EXPECT_NE(event.find("  Verbose mode: ON"), std::string::npos);
  EXPECT_NE(event.find("  Trace level: DEBUG_TRACE"), std::string::npos);
}

TEST_F(NuvLogRun, TwoRunsInOneSecondAppendToTheSameFiles) {
  ASSERT_TRUE(NuvLog::Initialize(false, temp_.Path(), NuvLog::GivenFolder));
  NUV_EVENT(Information, "first-run");
  const std::string first = NuvLog::GetLogTimestamp();
  NuvLog::Shutdown();
  ASSERT_TRUE(NuvLog::Initialize(false, temp_.Path(), NuvLog::GivenFolder));
  NUV_EVENT(Information, "second-run");
  NuvLog::Shutdown();
  if (NuvLog::GetLogTimestamp() != first) GTEST_SKIP() << "the runs fell into two seconds";
  const std::string event = ReadFile(FileOf("nuv_event_"));
  EXPECT_NE(event.find("first-run"), std::string::npos);
  EXPECT_NE(event.find("second-run"), std::string::npos);
}

TEST_F(NuvLogRun, AFolderThatCannotBeMadeFailsWithItsReasons) {
  std::ofstream(temp_ / "plain") << "x";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(NuvLog::Initialize(false, temp_ / "plain/logs", NuvLog::GivenFolder));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(NuvLog::IsInitialized());
  EXPECT_NE(err.find("[NUV LOG][EnsureDirectory] CreateDirRecursive failed for '" + temp_ / "plain/logs" + "'"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[NUV LOG] Failed to ensure log directory: "), std::string::npos) << err;
}

}  // namespace
