// The tool's engine as its loop runs it, with the tool's logging started in a folder of the
// test's own: help, the report savereport writes from that folder and the transcript, and the
// engine's lines in the event log.
#include "nuv_tool/tool/nuv_repl_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/testing/temp_folder.h"
#include "core/file/zip/zip_test_support.h"
#include "nuv_tool/log/nuv_log.h"
#include "repl_ui/testing/console_capture.h"

namespace {

// Gives each test a folder of its own with logging running in it. The engine and the event log
// reader both depend on logging having started first.
struct EngineTest : ::testing::Test {
  // A failed assertion here skips the test body, so no session runs without a log.
  void SetUp() override { ASSERT_TRUE(NuvLog::Initialize(false, temp / "logs", NuvLog::GivenFolder)); }
  // A test that reads the event log has already called Shutdown itself, so this can be the second
  // call in one test.
  void TearDown() override { NuvLog::Shutdown(); }

  // One session on the typed lines; the engine is gone when this returns.
  void RunSession(const std::string& input) {
    // The engine is a local so that its destructor, which writes the last log line, has run before
    // the caller looks at the log.
    NuvReplEngine engine{NuvOptions()};
    console.Type(input);
    // Run reads until the typed lines are used up; the closed input ends the loop, so no test
    // needs to type an exit word.
    console.CloseInput();
    engine.Run();
  }

  // Reads the whole event log in one piece. A file that cannot be opened gives an empty string,
  // which then fails the caller's searches.
  std::string EventLog() const {
    std::string text;
    // The file name is rebuilt from the logging's timestamp, which has to stay the same after
    // Shutdown because that is when this is called.
    std::ifstream in(temp / ("logs/nuv_event_" + NuvLog::GetLogTimestamp() + ".log"));
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text;
  }

  // Declared before the console capture and so destroyed after it.
  CommonTesting::TempFolder temp;
  ReplUiTesting::ConsoleCapture console;
};

TEST_F(EngineTest, HelpListsTheRegisteredCommandsByNameThenHelpAndTheExitWords) {
  RunSession("help\n");
  const std::string out = console.Out();
  EXPECT_NE(out.find("Zentrik Nuvoscope"), std::string::npos) << out;
  EXPECT_NE(out.find("nuv> "), std::string::npos) << out;
  // Shown at start and again for "help"; the second listing is the one checked.
  const size_t listing = out.find("Available Commands", out.find("> help"));
  // Without "> help" the inner search gives npos, and a search starting at npos finds nothing, so
  // this one assertion covers both texts.
  ASSERT_NE(listing, std::string::npos) << out;
  // The order is part of the check: command names alphabetically, then help, then the exit words.
  const char* expected[] = {"backuptest",
                            "browse <dc_id>",
                            "dclist",
                            "getcert <dc_id>",
                            "login <username>",
                            "logout",
                            "regstatus",
                            "savereport [output_dir]",
                            "settimeout <seconds>",
                            "speedtest <dc_id> [size]",
                            "status",
                            "testconn <dc_id>",
                            "help",
                            "exit / quit"};
  // Each search starts behind the previous hit. Starting from the listing every time would let
  // "status" match inside "regstatus" and would accept any order.
  size_t at = listing;
  for (const char* usage : expected) {
    const size_t found = out.find(usage, at);
    ASSERT_NE(found, std::string::npos) << usage << " after position " << at << "\n" << out.substr(listing);
    at = found + 1;
  }
  EXPECT_NE(out.find("Save logs and session history to zip file", listing), std::string::npos);
  EXPECT_NE(out.find("Goodbye!"), std::string::npos);
  // Logging is closed before the file is read, so the check does not depend on when lines reach
  // the disk.
  NuvLog::Shutdown();
  const std::string log = EventLog();
  size_t line = 0;
  // The four texts must appear in this order. After a missing one the position is npos, so the
  // later ones fail as well.
  for (const char* text : {"NUV REPL engine initialized", "NUV REPL session started", "NUV REPL session ended",
                           "NUV REPL engine destroyed"}) {
    line = log.find(text, line);
    EXPECT_NE(line, std::string::npos) << text << "\n" << log;
  }
}

// The report's history entry holds the transcript up to and including the savereport line.
TEST_F(EngineTest, SaveReportArchivesTheLogFolderAndTheTranscriptUpToItsOwnLine) {
  // Lies beside the logs folder, not in it, so the report is not written into the folder it
  // archives.
  const std::string out = temp / "out";
  std::filesystem::create_directories(out);
  RunSession("status\nsavereport " + out + "\n");
  std::vector<std::string> zips;
  for (const auto& entry : std::filesystem::directory_iterator(out)) zips.push_back(entry.path().string());
  // The assertion is fatal because the code below indexes the first entry.
  ASSERT_EQ(zips.size(), 1u) << console.Out() << console.Err();
  const std::string name = std::filesystem::path(zips[0]).filename().string();
  const std::string prefix = "nuv_report_" + NuvLog::GetLogTimestamp() + "_";
  // A reverse search limited to position 0 can only match at the start, so this means "begins with
  // the prefix".
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  // 15 is the 11 characters of "nuv_report_" plus the 4 of ".zip". A name "nuv_report_X_1.zip" has
  // 18 characters, so 3 are taken from position 11: "X_1". The history entry inside the archive
  // carries the same suffix.
  const std::string suffix = name.substr(std::string("nuv_report_").size(), name.size() - 15);
  std::string listing;
  ASSERT_EQ(ZipTest::Run(ZipTest::kUnzip + " -l " + zips[0], &listing), 0) << listing;
  EXPECT_NE(listing.find("nuv_event_" + NuvLog::GetLogTimestamp() + ".log"), std::string::npos) << listing;
  std::string history;
  // The -p option writes the entry's content to standard output, so the history is read without
  // unpacking anything.
  ASSERT_EQ(ZipTest::Run(ZipTest::kUnzip + " -p " + zips[0] + " nuv_session_history_" + suffix + ".txt", &history), 0)
      << history;
  EXPECT_NE(history.find("> status\n"), std::string::npos) << history;
  EXPECT_NE(history.find("Session Status"), std::string::npos) << history;
  EXPECT_NE(history.find("> savereport " + out + "\n"), std::string::npos) << history;
  // The command prints this line while it runs, so the transcript must be taken after that point
  // and not before the command starts.
  EXPECT_NE(history.find("Using output directory: " + out), std::string::npos) << history;
}

}  // namespace
