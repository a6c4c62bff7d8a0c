// The report archive written into real folders and read back by unzip and Python's zipfile.
#include "nuv_tool/tool/report_archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "core/common/testing/logging_double.h"
#include "core/common/testing/scoped_env.h"
#include "core/common/testing/temp_folder.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/zip/zip_test_support.h"
#include "repl_ui/repl.h"
#include "repl_ui/testing/console_capture.h"

namespace {

using NuvReport::LogSource;
using NuvReport::ReportArchive;

// Member names one per line, then "comment=<comment>"; every CRC checked.
std::string Listing(const std::string& zip) {
  std::string out;
  // testzip reads each member back and returns the name of the first bad one, so the assert stops
  // the script before it prints a single name. A damaged archive then fails the callers' searches
  // for expected names.
  ZipTest::Run(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
      "print('\\n'.join(z.namelist())); print('comment=' + z.comment.decode())\" " +
          zip,
      &out);
  return out;
}

// Writes through stdout.buffer, so the member's bytes arrive without newline translation or an
// added line end and callers can compare them exactly. Both zip and name go into the command
// unquoted, so they must hold no spaces or shell characters.
std::string Member(const std::string& zip, const std::string& name) {
  std::string out;
  ZipTest::Run(
      "python3 -c \"import zipfile,sys; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\" " +
          zip + " " + name,
      &out);
  return out;
}

// Full paths of the archives in a folder. Directory iteration has no defined order, so the list is
// sorted to make indexing into it repeatable.
std::vector<std::string> ZipsIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".zip") found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Both strings must match exactly. Where a message holds a varying part, such as an error number,
// the tests walk the recorded calls themselves and compare a prefix.
bool Logged(const std::string& channel, const std::string& message) {
  for (const auto& call : LoggingDouble::Calls()) {
    if (call.channel == channel && call.message == message) return true;
  }
  return false;
}

// A log folder, an output folder and an engine whose transcript the test fills by running it.
struct ReportFixture : ::testing::Test {
  void SetUp() override {
    std::filesystem::create_directories(logDir);
    std::filesystem::create_directories(outDir);
    // The recorded calls are reached through static functions and so are shared by the tests of
    // the process. Without this reset a line logged by an earlier test could satisfy a later
    // check.
    LoggingDouble::Reset();
  }

  LogSource Logs(const std::string& timestamp = "20261220_061530") {
    // A local copy lets the lambda own the folder name instead of capturing the fixture. The
    // timestamp is captured by value for the same reason.
    const std::string folder = logDir;
    return LogSource{[folder]() -> i_dir* {
                       // The root directory object is released when the lambda returns, while the
                       // folder opened through it goes to the caller as a raw pointer. Without a
                       // root the result is null, which the archive treats as an inaccessible log
                       // folder.
                       std::unique_ptr<rio_dir> root(OpenOSFiles());
                       const Common::String wide = Common::ToString(folder);
                       return root ? root->OpenDir(wide.c_str()) : nullptr;
                     },
                     [timestamp] { return timestamp; }};
  }

  // Runs the engine on typed lines with recording on, so its transcript holds them.
  void RunSession(const std::string& input) {
    // Recording has to be on before the first line is read. The engine runs on the calling thread,
    // so the input is typed and closed beforehand; nobody could add to it or end it once Run has
    // started.
    engine.SetSessionRecording(true);
    console.Type(input);
    console.CloseInput();
    engine.Run();
  }

  // Declaration order matters here: temp must exist before the two paths built from it, and the
  // console capture is in place before the engine is constructed and outlives it.
  CommonTesting::TempFolder temp;
  std::string logDir = temp / "logs";
  std::string outDir = temp / "out";
  ReplUiTesting::ConsoleCapture console;
  ReplUi::Repl::Engine engine;
};

TEST_F(ReportFixture, ArchiveHoldsLogFilesAndTranscriptAndUnzipAcceptsIt) {
  // The files cover both sides of the name filter. Matching is by the exact, case-sensitive ending
  // ".log", so b.txt and c.LOG stay out while a file named just ".log" goes in.
  ZipTest::Save(logDir + "/a.log", "event line 1\nevent line 2\n");
  ZipTest::Save(logDir + "/b.txt", "not a log");
  ZipTest::Save(logDir + "/c.LOG", "upper case is not .log");
  ZipTest::Save(logDir + "/.log", "named only .log");
  ZipTest::Save(logDir + "/big.log", std::string(200000, 'x'));  // more than one copy block
  RunSession("help\n");

  ReportArchive report(engine, Logs());
  ASSERT_TRUE(report.CreateReportZip(outDir));
  const auto zips = ZipsIn(outDir);
  // An ASSERT, because zips[0] below would read past the end of an empty list.
  ASSERT_EQ(zips.size(), 1u);
  const std::string zip = zips[0];

  // Debian's unzip takes the ZIP writer's archives only without its Unicode-path handling (see
  // ZipTest::kUnzip); every other check of "unzip -t" (CRCs, sizes, offsets) still runs.
  std::string tested;
  EXPECT_EQ(ZipTest::Run(ZipTest::kUnzip + " -t " + zip, &tested), 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  const std::string listing = Listing(zip);
  EXPECT_NE(listing.find("comment=NUV Report"), std::string::npos) << listing;
  EXPECT_NE(listing.find("a.log\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("big.log\n"), std::string::npos) << listing;
  // A plain search for ".log\n" would already succeed inside "a.log\n". Requiring a line break in
  // front pins the whole name, and the break put before the listing lets the first entry match
  // too.
  EXPECT_NE(("\n" + listing).find("\n.log\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("b.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("c.LOG"), std::string::npos) << listing;
  EXPECT_EQ(Member(zip, "a.log"), "event line 1\nevent line 2\n");
  EXPECT_EQ(Member(zip, "big.log"), std::string(200000, 'x'));
  // Each of the two lines is 12 characters and a line break, so 2 * 13 = 26 bytes.
  EXPECT_TRUE(Logged("nuv-detail", "Added to zip: a.log (26 bytes)"));

  // The transcript entry carries the archive's own suffix and the session's lines.
  const std::string base = std::filesystem::path(zip).stem().string();  // nuv_report_<suffix>
  // Cuts the 11 characters of "nuv_report_" off the stem. What remains is the timestamp together
  // with the GUID, so nuv_report_20261220_061530_<guid> pairs with
  // nuv_session_history_20261220_061530_<guid>.txt.
  const std::string history = "nuv_session_history_" + base.substr(std::string("nuv_report_").size()) + ".txt";
  EXPECT_NE(listing.find(history), std::string::npos) << listing;
  EXPECT_EQ(Member(zip, history), engine.GetSessionTranscript());
  EXPECT_NE(engine.GetSessionTranscript().find("help"), std::string::npos);
  EXPECT_NE(console.Out().find("Report saved: " + zip), std::string::npos) << console.Out();
  EXPECT_TRUE(Logged("nuv-event", "Report created successfully: " + zip));
}

// A log file that cannot be opened or read is left out; the entries around it and the transcript
// still make a whole archive.
TEST_F(ReportFixture, UnreadableLogFilesAreLeftOutAndTheArchiveGoesOn) {
  ZipTest::Save(logDir + "/a.log", "kept\n");
  // The link's target does not exist: the folder lists the name, but opening it fails.
  std::filesystem::create_symlink(temp / "nowhere", logDir + "/gone.log");  // cannot be opened
  // POSIX lets a directory be opened for reading and then refuses the read, which reaches the
  // failure after a successful open.
  std::filesystem::create_directory(logDir + "/dir.log");                   // opens, cannot be read
  ZipTest::Save(logDir + "/z.log", "kept too\n");
  ReportArchive report(engine, Logs());
  ASSERT_TRUE(report.CreateReportZip(outDir));
  const auto zips = ZipsIn(outDir);
  ASSERT_EQ(zips.size(), 1u);
  std::string tested;
  EXPECT_EQ(ZipTest::Run(ZipTest::kUnzip + " -t " + zips[0], &tested), 0) << tested;
  EXPECT_EQ(Member(zips[0], "a.log"), "kept\n");
  EXPECT_EQ(Member(zips[0], "z.log"), "kept too\n");
  EXPECT_NE(Listing(zips[0]).find("nuv_session_history_"), std::string::npos);
  bool skipped = false, unread = false;
  for (const auto& call : LoggingDouble::Calls()) {
    // rfind with position 0 tests for a prefix. The error number that follows is left out of the
    // comparison.
    skipped |= call.message.rfind("Skipping inaccessible file: gone.log (error: 0x", 0) == 0;
    unread |= call.message == "Error reading file: dir.log";
    // A failed read must not be reported as an empty file that was added.
    EXPECT_NE(call.message, "Added to zip: dir.log (0 bytes)");
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(unread);
}

TEST_F(ReportFixture, EmptyTranscriptIsReplacedByItsNote) {
  // RunSession is not called, so the transcript is empty, and the log folder holds no files
  // either. The archive is still created, with the note in the transcript's place.
  ReportArchive report(engine, Logs());
  ASSERT_TRUE(report.CreateReportZip(outDir));
  const auto zips = ZipsIn(outDir);
  ASSERT_EQ(zips.size(), 1u);
  const std::string listing = Listing(zips[0]);
  std::smatch m;
  // The entry's name ends in the generated suffix, so it is looked up by pattern. The character
  // class covers the digits, upper-case hex letters and underscores of that suffix.
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("nuv_session_history_[0-9A-Z_]+\\.txt"))) << listing;
  EXPECT_EQ(Member(zips[0], m.str()), "No session activity recorded.\n");
}

TEST_F(ReportFixture, TwoReportsOfOneRunDifferOnlyInTheirGuid) {
  ReportArchive report(engine, Logs("20261220_061530"));
  // The same folder is given with and without a trailing slash, and both archives must land in it.
  // With equal timestamps the GUID alone keeps the second from taking the first one's name.
  ASSERT_TRUE(report.CreateReportZip(outDir + "/"));
  ASSERT_TRUE(report.CreateReportZip(outDir));
  const auto zips = ZipsIn(outDir);
  ASSERT_EQ(zips.size(), 2u);
  // The GUID is written in upper case with underscores between its groups. The fixed 4 opening the
  // third group is the version digit of a random UUID.
  const std::regex form(
      ".*/nuv_report_20261220_061530_[0-9A-F]{8}_[0-9A-F]{4}_4[0-9A-F]{3}_[0-9A-F]{4}_[0-9A-F]{12}\\.zip");
  EXPECT_TRUE(std::regex_match(zips[0], form)) << zips[0];
  EXPECT_TRUE(std::regex_match(zips[1], form)) << zips[1];
  EXPECT_NE(zips[0], zips[1]);
}

TEST_F(ReportFixture, WithoutLogTimestampTheCurrentTimeStandsIn) {
  ReportArchive report(engine, Logs(""));
  ASSERT_TRUE(report.CreateReportZip(outDir));
  const auto zips = ZipsIn(outDir);
  ASSERT_EQ(zips.size(), 1u);
  // The 36 characters are the GUID's 32 hex digits plus 4 underscores. The date is checked for its
  // shape alone, since the clock supplies it.
  EXPECT_TRUE(std::regex_match(zips[0], std::regex(".*/nuv_report_20[0-9]{6}_[0-9]{6}_[0-9A-F_]{36}\\.zip")))
      << zips[0];
}

TEST_F(ReportFixture, MissingOutputFolderFailsWithBothLines) {
  ReportArchive report(engine, Logs());
  // The folder is not created on demand: a missing one makes the call return false, with the
  // explanation on the error stream and one event in the log.
  EXPECT_FALSE(report.CreateReportZip(temp / "absent"));
  const std::string err = console.Err();
  EXPECT_NE(err.find("Cannot create file: " + (temp / "absent") + "/nuv_report_20261220_061530_"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Check that the directory exists and is writable."), std::string::npos) << err;
  EXPECT_EQ(console.Out().find("Report saved"), std::string::npos);
  bool logged = false;
  for (const auto& call : LoggingDouble::Calls()) {
    logged |= call.channel == "nuv-event" && call.message.rfind("Failed to create zip file: ", 0) == 0 &&
              call.message.find(" (error: 0x") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ReportFixture, NoLogFolderIsAWarningAndNoArchive) {
  // A null folder ends the attempt before an archive appears. Unlike the failure to create a file,
  // this is a warning and is looked for in the normal output.
  ReportArchive report(engine, LogSource{[]() -> i_dir* { return nullptr; }, [] { return std::string(); }});
  EXPECT_FALSE(report.CreateReportZip(outDir));
  EXPECT_NE(console.Out().find("Log directory not accessible"), std::string::npos) << console.Out();
  EXPECT_TRUE(ZipsIn(outDir).empty());
}

// A medium that refuses the bytes must not end in "Report saved": without its central directory
// the file is no archive. A file size limit makes the writes fail past a few kilobytes.
TEST_F(ReportFixture, ArchiveThatCannotBeWrittenIsNoSuccess) {
  // A fixed seed gives the same bytes on each run. Random bytes hardly compress, so the archive
  // stays far above the 8192 byte limit; a run of one letter could shrink below it.
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Saved before the limit is lowered, because this file is itself larger than the limit.
  ZipTest::Save(logDir + "/a.log", noise);
  ReportArchive report(engine, Logs());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Crossing the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored the write fails with an error instead, which is the case under test.
  void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers just the soft limit. The hard limit stays as it was, so the process may raise the soft
  // one again afterwards.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the signal handler are restored, since both
  // apply to the whole process and would affect later file output.
  const bool written = report.CreateReportZip(outDir);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(console.Out().find("Report saved"), std::string::npos) << console.Out();
  EXPECT_NE(console.Err().find("Cannot write file: "), std::string::npos) << console.Err();
}

// Trailing separators are dropped and exactly one is put back, so "/tmp/reports//" gives
// "/tmp/reports/r.zip" and "/" gives "/r.zip". A backslash anywhere in the folder selects a
// backslash as separator, even where the folder ended in a slash.
TEST(ReportPaths, OutputFolderAndSeparator) {
  struct Case {
    const char* folder;
    const char* path;
  } cases[] = {
      {"/tmp/reports/", "/tmp/reports/r.zip"},
      {"/tmp/reports", "/tmp/reports/r.zip"},
      {"/tmp/reports//", "/tmp/reports/r.zip"},
      {".", "./r.zip"},
      {"/", "/r.zip"},
      {"C:\\Users\\me\\", "C:\\Users\\me\\r.zip"},
      {"/mixed\\dir/", "/mixed\\dir\\r.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportArchive::JoinOutputPath(c.folder, "r.zip"), c.path) << c.folder;
}

// The desktop the user's folder settings name, else ~/Desktop; the home folder when that folder
// is missing.
TEST(ReportPaths, DefaultOutputFolderIsTheDesktopWhenThereIsOne) {
  CommonTesting::TempFolder temp;
  const std::string home = temp.Path() + "/home";
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/Schreibtisch");
  std::filesystem::create_directories(temp.Path() + "/elsewhere/config");
  // HOME points into the temporary folder, so the settings and desktop of the user running the
  // test play no part.
  const CommonTesting::ScopedEnv homeEnv("HOME", home.c_str());
  struct Case {
    // A setting that names a missing folder leads to the home folder even though ~/Desktop exists,
    // whereas a relative value counts as no setting and falls back to ~/Desktop.
    const char* name;
    const char* userDirs;  // written to ~/.config/user-dirs.dirs; null: no file
    bool desktop;          // ~/Desktop exists
    const char* configHome;
    std::string expected;
  } cases[] = {
      {"no settings, no ~/Desktop", nullptr, false, nullptr, home},
      {"no settings, ~/Desktop", nullptr, true, nullptr, home + "/Desktop"},
      {"settings name $HOME/Schreibtisch", "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", true,
       nullptr, home + "/Schreibtisch"},
      {"settings name a missing folder", "XDG_DESKTOP_DIR=\"$HOME/Gone\"\n", true, nullptr, home},
      {"settings name an absolute folder", "XDG_DESKTOP_DIR=\"/tmp\"\n", false, nullptr, "/tmp"},
      {"a relative value is ignored", "XDG_DESKTOP_DIR=\"Schreibtisch\"\n", true, nullptr, home + "/Desktop"},
      {"XDG_CONFIG_HOME moves the settings", nullptr, false, "elsewhere/config", home + "/Schreibtisch"},
  };
  // Present during all cases, but it takes effect only where XDG_CONFIG_HOME points at its folder.
  std::ofstream(temp.Path() + "/elsewhere/config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  for (const Case& c : cases) {
    // Each case starts by clearing what the one before left behind. Removing a path that does not
    // exist is no error, so the first case needs no special handling.
    std::filesystem::remove(home + "/.config/user-dirs.dirs");
    if (c.userDirs != nullptr) std::ofstream(home + "/.config/user-dirs.dirs") << c.userDirs;
    std::filesystem::remove(home + "/Desktop");
    if (c.desktop) std::filesystem::create_directories(home + "/Desktop");
    // Declared ahead of the ScopedEnv that receives its c_str(), so the text outlives it. Cases
    // without a config home pass null, not an empty string.
    const std::string configHome = c.configHome != nullptr ? temp.Path() + "/" + c.configHome : "";
    const CommonTesting::ScopedEnv config("XDG_CONFIG_HOME", c.configHome != nullptr ? configHome.c_str() : nullptr);
    EXPECT_EQ(ReportArchive::GetDefaultOutputDir(), c.expected) << c.name;
  }
}

}  // namespace
