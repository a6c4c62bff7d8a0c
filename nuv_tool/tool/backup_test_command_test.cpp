// The backuptest command's own checks: its size, connection and compression arguments and the
// errors it throws before any test runs.
#include "nuv_tool/tool/backup_test_command.h"

#include <gtest/gtest.h>

#include "core/common/events.h"
#include "core/common/testing/logging_double.h"
#include "nuv_tool/session/testing/thrown.h"
#include "repl_ui/testing/console_capture.h"

namespace {

using NuvTesting::Catch;
using NuvTesting::Thrown;

// Looks through the calls recorded by the logging double for an exact match of channel, level and
// text. Tests reset the double first, or a line left by an earlier test could satisfy the search.
bool Logged(const std::string& message, int level) {
  for (const auto& call : LoggingDouble::Calls()) {
    if (call.channel == "nuv-event" && call.level == level && call.message == message) return true;
  }
  return false;
}

constexpr const char* kSizeError = "Invalid size format. Use format like 128M, 128MB, 1.5G, 1GB, 512M, etc.";

// Each row passes the words as Execute would, the data center first, and compares the
// configuration that comes out. Units are powers of 1024: 1.5G is 1.5 * 1073741824 = 1610612736,
// 1e3K is 1000 * 1024 = 1024000, and a bare 100 means bytes. A connection count of 0 stands for an
// absent option.
TEST(BackupTestCommandSettings, SizesAndOptions) {
  struct Case {
    std::vector<std::string> args;
    uint64_t size;
    uint32_t connections;
    int level;
    bool skipRead;
  } cases[] = {
      {{"1"}, 268435456, 0, 2, false},
      {{"1", "--no-read"}, 268435456, 0, 2, true},
      {{"1", "512M", "--connections", "8", "--compression", "HIGH"}, 536870912, 8, 3, false},
      {{"1", "128mb"}, 134217728, 0, 2, false},
      {{"1", "1.5G", "--compression", "none"}, 1610612736, 0, 0, false},
      {{"1", "2KB", "--compression", "low"}, 2048, 0, 1, false},
      {{"1", "100"}, 100, 0, 2, false},
      {{"1", "1e3K"}, 1024000, 0, 2, false},
      {{"1", "0"}, 0, 0, 2, false},
      // A later option overrides an earlier one; unknown words and a trailing option are ignored.
      {{"1", "64M", "--connections", "2", "--verbose", "--connections", "4", "--connections"}, 67108864, 4, 2, false},
  };
  for (const Case& c : cases) {
    const BackupTest::Config config = BackupTestCommand::ParseSettings(c.args);
    EXPECT_EQ(config.totalSize, c.size) << c.args.size() << " " << c.args.back();
    EXPECT_EQ(config.maxConnections, c.connections) << c.args.back();
    EXPECT_EQ(config.compressionLevel, c.level) << c.args.back();
    EXPECT_EQ(config.skipRead, c.skipRead) << c.args.back();
    // These four hold for every row, because no word on the command line reaches them.
    EXPECT_EQ(config.writeChunkSize, 65536u);
    EXPECT_EQ(config.readChunkSize, 1048576u);
    EXPECT_FALSE(config.dedup);
    EXPECT_FALSE(config.keepArchive);
  }
}

// Each refusal carries code 60 and the fixed text for its kind. The connection texts differ by
// cause: 0 and 65 are numbers outside 1 to 64, while x has no digits and the long row of nines
// overflows strtoul. 20000000000G is about 2.1e19 bytes, just above the 64-bit limit of about
// 1.8e19.
TEST(BackupTestCommandSettings, RefusedArguments) {
  LoggingDouble::Reset();
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"1", "abc"}, kSizeError},
      {{"1", "M"}, kSizeError},
      // Sizes no byte count holds: infinite, not a number, past 64 bits.
      {{"1", "inf"}, kSizeError},
      {{"1", "nanM"}, kSizeError},
      {{"1", "1e400"}, kSizeError},
      {{"1", "1e300G"}, kSizeError},
      {{"1", "20000000000G"}, kSizeError},
      {{"1", "+-5M"}, kSizeError},
      {{"1", "--connections", "0"}, "Invalid connections count. Use 1-64."},
      {{"1", "--connections", "65"}, "Invalid connections count. Use 1-64."},
      {{"1", "--connections", "x"}, "Invalid connections count. Use a number like 1, 2, 4, 8."},
      {{"1", "--connections", "99999999999999999999999"}, "Invalid connections count. Use a number like 1, 2, 4, 8."},
      {{"1", "--compression", "max"}, "Invalid compression level. Use 'none', 'low', 'normal', or 'high'."},
  };
  for (const Case& c : cases) {
    const Thrown thrown = Catch([&] { (void)BackupTestCommand::ParseSettings(c.args); });
    EXPECT_EQ(thrown.code, 60u) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(thrown.text, c.text) << c.args.back();
  }
  // The log holds what the thrown text leaves out: the typed word and, for a size, the parser's
  // reason. 1e400 is beyond the range of a double, whereas 1e300 is within it but far too large
  // for a byte count, hence two different reasons.
  EXPECT_TRUE(Logged("Command 'backuptest' failed: Invalid size format: ABC (no number)", Common::EventLevelError));
  EXPECT_TRUE(
      Logged("Command 'backuptest' failed: Invalid size format: 1E400 (out of range)", Common::EventLevelError));
  EXPECT_TRUE(Logged("Command 'backuptest' failed: Invalid size format: 1E300G (not a size)", Common::EventLevelError));
  EXPECT_TRUE(Logged("Command 'backuptest' failed: Invalid compression level: max", Common::EventLevelError));
}

// Only a refused size is logged in upper case; an accepted one keeps its typed form beside the
// byte count.
TEST(BackupTestCommandSettings, SizeIsLoggedAsTyped) {
  LoggingDouble::Reset();
  EXPECT_EQ(BackupTestCommand::ParseSettings({"1", "1.5g"}).totalSize, 1610612736u);
  EXPECT_TRUE(Logged("Backup test size: 1610612736 bytes (1.5g)", Common::EventLevelInformation));
}

// Walks through Execute's checks in their order on one session, adding just what the next check
// needs: first no account, then an account but no words, then a list with one data center. Each
// call throws before anything is fetched or tested.
TEST(BackupTestCommandChecks, SessionAndArgumentsBeforeAnyTest) {
  LoggingDouble::Reset();
  ReplUiTesting::ConsoleCapture console;
  NuvSession::Session session;
  NuvOperations operations(session, NuvOptions());
  BackupTestCommand command(session, operations);
  EXPECT_EQ(command.GetName(), "backuptest");
  EXPECT_EQ(command.GetPrerequisites(), (std::vector<std::string>{"dclist", "getcert"}));

  Thrown thrown = Catch([&] { command.Execute({"1"}); });
  EXPECT_EQ(thrown.code, 1u);
  EXPECT_TRUE(Logged("Command 'backuptest' failed: Not authenticated", Common::EventLevelError));

  AccountControl::AccountInfo info;
  // Setting an account is enough to pass the sign-in check, so the next call gets as far as the
  // missing argument.
  session.SetAccount(AccountControl::CreateHandler(AccountControl::HandlerArguments()), info);
  thrown = Catch([&] { command.Execute({}); });
  EXPECT_EQ(thrown.code, 60u);
  EXPECT_EQ(thrown.text,
            "Usage: backuptest <dc_id|dc_name> [size] [--connections N] [--compression none|normal|high] [--no-read]");

  DataCenterInfo frankfurt;
  frankfurt.id = 7;
  frankfurt.name = Common::ToString("Frankfurt");
  // With a list present, Execute skips the automatic fetch and goes straight to the lookup.
  session.SetDataCenters({frankfurt});
  thrown = Catch([&] { command.Execute({"Zurich"}); });
  EXPECT_EQ(thrown.code, 40u);
  EXPECT_EQ(thrown.text, "Datacenter not found. Use 'dclist' to see available datacenters.");
  EXPECT_TRUE(Logged("Command 'backuptest' failed: Datacenter not found: Zurich", Common::EventLevelError));
  // The beginning of the name in another letter case is enough to find Frankfurt.
  EXPECT_EQ(command.FindDataCenterId("FRA"), 7u);
}

}  // namespace
