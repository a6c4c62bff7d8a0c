// The commands' own checks, texts and outcomes, on a session filled by hand.
#include "nuv_tool/tool/nuv_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/events.h"
#include "core/common/testing/logging_double.h"
#include "core/common/testing/temp_folder.h"
#include "core/file/unix/posix_dir.h"
#include "nuv_tool/session/testing/file_probe.h"
#include "nuv_tool/session/testing/thrown.h"
#include "repl_ui/testing/console_capture.h"
#include "tessel_client/testing/agent_fixture.h"

namespace {

Common::String U(const std::string& text) { return Common::ToString(text); }

DataCenterInfo Dc(std::uint64_t id, const std::string& name) {
  DataCenterInfo dc;
  dc.id = id;
  dc.name = U(name);
  return dc;
}

using NuvTesting::Thrown;
// Runs a command and hands back what it threw; code 0 stands for a normal return.
Thrown Execute(ReplUi::Repl::ICommand& command, const std::vector<std::string>& args) {
  return NuvTesting::Catch([&] { command.Execute(args); });
}

// The report's logs from a folder of the test's, with a fixed run timestamp.
NuvReport::LogSource LogFolder(const std::string& folder) {
  // The folder is captured by value because the lambda runs long after the parameter is gone.
  return {[folder]() -> i_dir* {
            std::unique_ptr<rio_dir> root(OpenOSFiles());
            // Needs a name of its own, as OpenDir() is given a pointer into it.
            const Common::String wide = U(folder);
            return root ? root->OpenDir(wide.c_str()) : nullptr;
          },
          [] { return std::string("20261220_061530"); }};
}

// Matches channel, level and the whole message, so a changed wording fails. Calls pile up within a
// test, so this tells that the line was logged, not when.
bool LoggedError(const std::string& message) {
  for (const auto& call : LoggingDouble::Calls()) {
    if (call.channel == "nuv-event" && call.level == Common::EventLevelError && call.message == message) return true;
  }
  return false;
}

class CommandTest : public ::testing::Test {
 protected:
  // The recorded calls are static and would otherwise carry over from the test before, letting
  // LoggedError() find a stale line.
  void SetUp() override { LoggingDouble::Reset(); }
  // Puts an account straight into the session without going through the login operation, so the
  // commands see a signed-in user with a known tariff name.
  void SignIn() {
    AccountControl::AccountInfo info;
    info.Subscription.Name = U("Cloud 500");
    session_.SetAccount(AccountControl::CreateHandler(AccountControl::HandlerArguments()), info);
  }

  CommonTesting::TempFolder temp_;
  ReplUiTesting::ConsoleCapture console_;
  NuvSession::Session session_;
  // Declared after session_ because it is built on it, and for the same reason destroyed first.
  NuvOperations ops_{session_, NuvOptions()};
};

// An id wins over a name; a number that is no id is still a name fragment; the earliest name wins.
TEST(MatchDataCenter, IdFirstThenTheFirstNameHoldingTheArgument) {
  // The names are chosen to collide with the ids: "2" is an id and also part of two other names,
  // and "fra" occurs in the first and the last name.
  const std::vector<DataCenterInfo> list = {Dc(2, "Frankfurt"), Dc(7, "Zone 2"), Dc(3, "FRA-2")};
  struct Case {
    const char* argument;
    std::optional<std::uint64_t> id;
  };
  // "7abc" and " 3" count as numbers because strtoull skips leading blanks and stops at the first
  // non-digit. "e 2" and "-" convert nothing and are looked up as names, giving "Zone 2" and
  // "FRA-2". The last argument overflows, so it is tried as a name only, and no name holds it.
  const Case cases[] = {
      {"2", 2},   {"7abc", 7}, {" 3", 3}, {"fra", 2}, {"FRA-", 3},
      {"e 2", 7}, {"-", 3},    {"5", {}}, {"zz", {}}, {"99999999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NuvCommands::MatchDataCenter(list, c.argument), c.id) << c.argument;
  EXPECT_EQ(NuvCommands::MatchDataCenter({Dc(4, "Oslo 5")}, "5"), 4u);
}

// Each step supplies just the one thing the previous refusal asked for, so the next check in line
// is the one that fires.
TEST_F(CommandTest, GetCertChecksInOrderWithTheirLogLines) {
  GetCertCommand getcert(session_, ops_);
  Thrown t = Execute(getcert, {"1"});
  EXPECT_EQ(t.code, 1u);
  EXPECT_EQ(t.text, "Not authenticated. Use 'login <username>' first.");
  EXPECT_TRUE(LoggedError("Command 'getcert' failed: Not authenticated"));
  SignIn();
  t = Execute(getcert, {"1"});
  EXPECT_EQ(t.code, 60u);
  EXPECT_EQ(t.text, "No datacenters loaded. Use 'dclist' first.");
  EXPECT_TRUE(LoggedError("Command 'getcert' failed: No datacenters loaded"));
  session_.SetDataCenters({Dc(7, "Frankfurt")});
  t = Execute(getcert, {});
  EXPECT_EQ(t.code, 60u);
  EXPECT_EQ(t.text, "Usage: getcert <dc_id|dc_name>");
  EXPECT_TRUE(LoggedError("Command 'getcert' failed: Missing required argument"));
  t = Execute(getcert, {"Oslo"});
  EXPECT_EQ(t.code, 40u);
  EXPECT_EQ(t.text, "Datacenter not found: 'Oslo'. Use 'dclist' to see available datacenters.");
  EXPECT_TRUE(LoggedError("Command 'getcert' failed: Datacenter not found: 'Oslo'"));
  // None of the four refusals got as far as creating a certificate file.
  EXPECT_TRUE(ops_.CreatedCertificateFiles().empty());
}

TEST_F(CommandTest, DataCenterListNeedsASignIn) {
  DcListCommand dclist(session_, ops_);
  // The extra argument makes no difference, as the command does not look at its arguments.
  const Thrown t = Execute(dclist, {"ignored"});
  EXPECT_EQ(t.code, 1u);
  EXPECT_EQ(t.text, "Not authenticated. Use 'login <username>' first.");
  EXPECT_TRUE(LoggedError("Command 'dclist' failed: Not authenticated"));
}

TEST_F(CommandTest, StatusShowsOnlyTheSignInStateUntilSignedIn) {
  StatusCommand status(session_);
  EXPECT_EQ(Execute(status, {}).code, 0u);
  const std::string before = console_.Out();
  EXPECT_NE(before.find("Session Status"), std::string::npos) << before;
  EXPECT_NE(before.find("Authenticated"), std::string::npos) << before;
  EXPECT_NE(before.find("No"), std::string::npos) << before;
  EXPECT_EQ(before.find("Active Tariff"), std::string::npos) << before;
  EXPECT_EQ(before.find("Datacenters Loaded"), std::string::npos) << before;

  SignIn();
  session_.SetDataCenters({Dc(7, "Frankfurt"), Dc(8, "Ashburn"), Dc(9, "Oslo")});
  CertificateResult cert;
  // The file is never created; the count depends on the session's entry alone.
  cert.certificatePath = U(temp_ / "none.pem");
  session_.AddCertificate(8, cert);
  session_.AddCertificate(99, cert);  // not in the list: not counted
  EXPECT_EQ(Execute(status, {}).code, 0u);
  // Cuts off the first run's output, so the pieces below must come from the signed-in run.
  const std::string after = console_.Out().substr(before.size());
  for (const char* piece : {"Yes", "Active Tariff", "Cloud 500", "Datacenters Loaded", "3", "Certificates Cached"}) {
    EXPECT_NE(after.find(piece), std::string::npos) << piece << "\n" << after;
  }
  const size_t cached = after.find("Certificates Cached");
  // Three data centers are loaded and two certificates stored, but only the one for id 8 belongs
  // to a listed data center, hence 1.
  EXPECT_NE(after.find("1", cached), std::string::npos) << after;
}

TEST_F(CommandTest, LogoutWipesOnceThenWarns) {
  SignIn();
  const std::string path = temp_ / "nuv_cert_x.pem";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before logout has to remove it.
  std::ofstream(path) << "KEY";
  CertificateResult cert;
  cert.certificatePath = U(path);
  session_.AddCertificate(7, cert);
  LogoutCommand logout(session_);
  EXPECT_EQ(Execute(logout, {}).code, 0u);
  EXPECT_FALSE(session_.IsAuthenticated());
  EXPECT_FALSE(NuvSessionTesting::Exists(path));
  // A second logout is no error: it returns normally and only prints the warning.
  EXPECT_EQ(Execute(logout, {}).code, 0u);
  const std::string out = console_.Out();
  EXPECT_NE(out.find("Logging out and cleaning up session..."), std::string::npos) << out;
  EXPECT_NE(out.find("Logged out successfully"), std::string::npos) << out;
  EXPECT_NE(out.find("Not logged in"), std::string::npos) << out;
}

TEST_F(CommandTest, SetTimeoutReadsSecondsAsStrtoulDoesAndBoundsThem) {
  SetTimeoutCommand settimeout(session_);
  EXPECT_EQ(Execute(settimeout, {}).code, 0u);
  EXPECT_NE(console_.Out().find("Current Timeout"), std::string::npos);
  // Shows the session's initial timeout, so this must run before the accepted cases below change
  // it.
  EXPECT_NE(console_.Out().find("30 seconds"), std::string::npos) << console_.Out();
  struct Case {
    const char* argument;
    const char* error;  // null: accepted
    std::uint32_t ms;
  };
  // "4294967297" would pass as 1 if it were narrowed to 32 bits before the range check, and "-5"
  // wraps to a huge value. "3600s" is accepted because reading stops at the "s", while "abc" has
  // no digits to read.
  const Case cases[] = {
      {"0", "Timeout must be between 1 and 3600 seconds", 0},
      {"3601", "Timeout must be between 1 and 3600 seconds", 0},
      {"4294967297", "Timeout must be between 1 and 3600 seconds", 0},
      {"-5", "Timeout must be between 1 and 3600 seconds", 0},
      {"abc", "Invalid timeout value. Usage: settimeout <seconds>", 0},
      {"99999999999999999999999", "Timeout value out of range", 0},
      {"120", nullptr, 120000},
      {"3600s", nullptr, 3600000},
      {"1", nullptr, 1000},
  };
  for (const Case& c : cases) {
    const Thrown t = Execute(settimeout, {c.argument});
    if (c.error != nullptr) {
      EXPECT_EQ(t.code, 60u) << c.argument;
      EXPECT_EQ(t.text, c.error) << c.argument;
    } else {
      EXPECT_EQ(t.code, 0u) << c.argument << ": " << t.text;
      // One command sets both timeouts, and the session holds them in milliseconds: 120 gives
      // 120000.
      EXPECT_EQ(session_.GetReadWriteTimeoutMs(), c.ms) << c.argument;
      EXPECT_EQ(session_.GetOpenCloseTimeoutMs(), c.ms) << c.argument;
    }
  }
  EXPECT_NE(console_.Out().find("Timeout set to 120 seconds"), std::string::npos);
}

// Where savereport writes: its argument, else the answer to its question, else the desktop; a
// leading "~" is HOME's only while HOME is set.
TEST_F(CommandTest, SaveReportPicksTheFolderAndFailsWithCode140) {
  const std::string logs = temp_ / "logs";
  std::filesystem::create_directories(logs);
  // The target folders are made up front because the report does not create them, as the "missing"
  // case further down shows.
  std::filesystem::create_directories(temp_ / "Desktop");
  std::filesystem::create_directories(temp_ / "typed");
  std::filesystem::create_directories(temp_ / "x");
  ReplUi::Repl::Engine engine;
  SaveReportCommand savereport(engine, LogFolder(logs));
  tessel::testing::ScopedEnv home("HOME", temp_.Path().c_str());
  auto zipsIn = [](const std::string& folder) {
    size_t n = 0;
    // The comparison adds 1 for each entry with the extension and 0 for the others.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.path().extension() == ".zip";
    return n;
  };

  // Two answers are queued at once: the empty line serves the first run and picks the default, the
  // typed path serves the second.
  console_.Type("\n" + (temp_ / "typed") + "\n");
  EXPECT_EQ(Execute(savereport, {}).code, 0u);
  EXPECT_NE(console_.Out().find("Save report to [" + (temp_ / "Desktop") + "]: "), std::string::npos) << console_.Out();
  EXPECT_EQ(zipsIn(temp_ / "Desktop"), 1u);
  EXPECT_EQ(Execute(savereport, {}).code, 0u);
  EXPECT_EQ(zipsIn(temp_ / "typed"), 1u);
  EXPECT_EQ(Execute(savereport, {"~/x"}).code, 0u);
  EXPECT_EQ(zipsIn(temp_ / "x"), 1u);
  EXPECT_NE(console_.Out().find("Using output directory: " + (temp_ / "x")), std::string::npos) << console_.Out();

  Thrown t = Execute(savereport, {temp_ / "missing"});
  EXPECT_EQ(t.code, 140u);
  EXPECT_EQ(t.text, "Failed to create report");
  EXPECT_NE(console_.Err().find("Cannot create file: " + (temp_ / "missing") + "/nuv_report_"), std::string::npos)
      << console_.Err();
  {
    // HOME is unset only inside this block; the outer value returns at its end.
    tessel::testing::ScopedEnv noHome("HOME", nullptr);
    t = Execute(savereport, {"~/x"});
    EXPECT_EQ(t.code, 140u);
    // The "~" is still in the path of the message, which proves that it was used literally and not
    // replaced by something else.
    EXPECT_NE(console_.Err().find("Cannot create file: ~/x/nuv_report_"), std::string::npos) << console_.Err();
  }
  // The folder exists and could take a report, so code 140 comes from the log source alone, which
  // yields no directory.
  SaveReportCommand noLogs(engine, NuvReport::LogSource{[]() -> i_dir* { return nullptr; }, {}});
  EXPECT_EQ(Execute(noLogs, {temp_ / "x"}).code, 140u);
  EXPECT_NE(console_.Out().find("Log directory not accessible"), std::string::npos) << console_.Out();
}

// The question is written past the console layer, so quiet mode shows it too.
TEST(SaveReportQuiet, TheQuestionIsShownInQuietModeAndTheEmptyAnswerTakesTheDesktop) {
  // Stands apart from the fixture because quiet mode is set when the console capture is
  // constructed.
  CommonTesting::TempFolder temp;
  const std::string logs = temp / "logs";
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(temp / "Desktop");
  tessel::testing::ScopedEnv home("HOME", temp.Path().c_str());
  ReplUiTesting::ConsoleCapture console({}, true);
  ReplUi::Repl::Engine engine;
  SaveReportCommand savereport(engine, LogFolder(logs));
  console.Type("\n");
  EXPECT_EQ(Execute(savereport, {}).code, 0u);
  // An exact comparison, since it must also prove that the informational lines about the folder
  // and the collecting stay silent.
  EXPECT_EQ(console.Out(), "Save report to [" + (temp / "Desktop") + "]: ");
  size_t zips = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp / "Desktop"))
    zips += entry.path().extension() == ".zip";
  // Quiet mode silences the messages only; the archive is still written to the default folder.
  EXPECT_EQ(zips, 1u);
}

}  // namespace
