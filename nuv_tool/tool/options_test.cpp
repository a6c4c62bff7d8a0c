/*
 * Checks the command-line parser and the two printed texts through a captured console. The parser
 * tests go through Parse, which builds an argument vector like the one main receives and returns
 * the result, the options and both output streams together. The text tests call the display
 * functions directly and compare what they wrote, the usage text by line number. Exact wording is
 * part of what is checked, so a changed message or help line needs its expectation changed too.
 */
#include "nuv_tool/tool/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "repl_ui/testing/console_capture.h"

namespace {

// One parser call's outcome, copied out so that it outlives the console capture.
struct ParseRun {
  bool ok;
  NuvOptions options;
  std::string out;
  std::string err;
};

// Takes the arguments by value because argv needs writable characters. The capture is created
// first, so that whatever the parser writes lands in it.
ParseRun Parse(std::vector<std::string> args) {
  ReplUiTesting::ConsoleCapture console;
  // The program name goes in before any pointer is taken, since inserting moves the strings and
  // would leave earlier pointers dangling.
  args.insert(args.begin(), "nuv_tool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer as main's argv does; it is not counted in argc, which comes
  // from args.
  argv.push_back(nullptr);
  ParseRun run{};
  run.ok = ParseCommandLine(static_cast<int>(args.size()), argv.data(), run.options);
  run.out = console.Out();
  run.err = console.Err();
  return run;
}

// Converts an expected text with the same call the parser uses on an argument, so both sides of a
// comparison have the same type.
Common::String U(const char* text) { return Common::ToString(text); }

TEST(NuvOptionsParse, DefaultsWithoutArguments) {
  const ParseRun run = Parse({});
  ASSERT_TRUE(run.ok);
  const NuvOptions& o = run.options;
  EXPECT_TRUE(o.promptForPassword);
  EXPECT_EQ(o.mode, 1);
  EXPECT_FALSE(o.verbose || o.quiet || o.productLogs || o.showHelp || o.showVersion || o.listDataCenters);
  EXPECT_TRUE(o.username.empty() && o.serverUrl.empty() && o.logDirectory.empty() && o.deviceName.empty());
  EXPECT_EQ(o.productCode, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(run.err, "");
}

TEST(NuvOptionsParse, EveryOptionSetsItsField) {
  // Gives every option except help and version once, in a mix of short and long spellings. The
  // "-v" after "-u" is the user name; verbose comes from the later "--verbose".
  const ParseRun run =
      Parse({"-u",  "-v",      "--password", "-secret",   "--server", "https://acct.test", "--list-dcs", "--dc",
             "dc2", "--mode",  "auth",       "--proxy",   "p:8080",   "--proxy-user",      "pu",         "--proxy-pass",
             "pp",  "--quiet", "--verbose",  "--log-dir", "logs"});
  ASSERT_TRUE(run.ok) << run.err;
  const NuvOptions& o = run.options;
  EXPECT_EQ(o.username, U("-v"));  // a value is taken whatever it looks like
  EXPECT_EQ(o.password, U("-secret"));
  EXPECT_FALSE(o.promptForPassword);
  EXPECT_EQ(o.serverUrl, U("https://acct.test"));
  EXPECT_TRUE(o.listDataCenters);
  EXPECT_EQ(o.dataCenter, U("dc2"));
  // "auth" is the sixth mode word, counted from 0.
  EXPECT_EQ(o.mode, 5);
  EXPECT_EQ(o.proxyUrl, U("p:8080"));
  EXPECT_EQ(o.proxyUser, U("pu"));
  EXPECT_EQ(o.proxyPassword, U("pp"));
  EXPECT_TRUE(o.quiet && o.verbose);
  EXPECT_EQ(o.logDirectory, U("logs"));
  EXPECT_FALSE(o.productLogs);
}

// Stands apart from the test above because "--verbose" there would hide a "-v" wrongly read as an
// option.
TEST(NuvOptionsParse, UserNameValueIsNotAnOption) {
  const ParseRun run = Parse({"-u", "-v"});
  ASSERT_TRUE(run.ok);
  EXPECT_FALSE(run.options.verbose);
}

TEST(NuvOptionsParse, ModesAndLaterOptionsWin) {
  const char* modes[] = {"minimal", "interactive", "full", "connectivity", "disks", "auth"};
  // Starting from "auth" (5) instead of the default shows that the second --mode took effect:
  // "interactive" must bring the value back to 1, which the default alone would also give.
  for (int m = 0; m < 6; ++m) EXPECT_EQ(Parse({"--mode", "auth", "--mode", modes[m]}).options.mode, m);
  // Both orders are tried, because each form of --log-dir has to undo the field the other one set.
  const ParseRun prodThenFolder = Parse({"--log-dir", "prod", "--log-dir", "/var/tmp/x"});
  EXPECT_FALSE(prodThenFolder.options.productLogs);
  EXPECT_EQ(prodThenFolder.options.logDirectory, U("/var/tmp/x"));
  const ParseRun folderThenProd = Parse({"--log-dir", "/var/tmp/x", "--log-dir", "prod"});
  EXPECT_TRUE(folderThenProd.options.productLogs);
  EXPECT_TRUE(folderThenProd.options.logDirectory.empty());
}

TEST(NuvOptionsParse, HelpAndVersionStopParsing) {
  const ParseRun help = Parse({"--help", "stray"});
  EXPECT_TRUE(help.ok && help.options.showHelp);
  // "Full" is not a valid mode, so success proves that reading stopped at "-h", while the "-v"
  // before it still counts.
  const ParseRun shortHelp = Parse({"-v", "-h", "--mode", "Full"});
  EXPECT_TRUE(shortHelp.ok && shortHelp.options.showHelp && shortHelp.options.verbose);
  const ParseRun version = Parse({"-q", "--version", "--bad"});
  EXPECT_TRUE(version.ok && version.options.showVersion && !version.options.showHelp);
  EXPECT_EQ(help.err + version.err, "");
}

TEST(NuvOptionsParse, BadCommandLinesGiveTheirErrorLines) {
  // The error text is compared whole, line ends included. In the last row the single invalid byte
  // comes back as U+FFFD, which is the three bytes EF BF BD in the message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"stray", "--help"}, "Error: Unknown option 'stray'\nUse --help for usage information\n"},
      {{"--Help"}, "Error: Unknown option '--Help'\nUse --help for usage information\n"},
      {{"-u"}, "Error: -u requires an argument\n"},
      {{"--username"}, "Error: --username requires an argument\n"},
      {{"-p"}, "Error: -p requires an argument\n"},
      {{"--password"}, "Error: --password requires an argument\n"},
      {{"--server"}, "Error: --server requires an argument\n"},
      {{"--dc"}, "Error: --dc requires an argument\n"},
      {{"--mode"}, "Error: --mode requires an argument\n"},
      {{"--proxy"}, "Error: --proxy requires an argument\n"},
      {{"--proxy-user"}, "Error: --proxy-user requires an argument\n"},
      {{"--proxy-pass"}, "Error: --proxy-pass requires an argument\n"},
      {{"--log-dir"}, "Error: --log-dir requires an argument\n"},
      {{"--mode", "Full"},
       "Error: Invalid mode 'Full'\nValid modes: minimal, interactive, full, connectivity, disks, auth\n"},
      {{"\xff-q"}, "Error: Unknown option '\xef\xbf\xbd-q'\nUse --help for usage information\n"},
  };
  for (const auto& c : cases) {
    const ParseRun run = Parse(c.args);
    // The first argument names the failing row.
    EXPECT_FALSE(run.ok) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.out, "");
  }
}

// A final line end adds no extra element, but a blank line does: "a\n\n" gives "a" and "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(NuvOptionsTexts, UsageTextLineByLine) {
  ReplUiTesting::ConsoleCapture console({}, true);  // quiet does not silence it
  DisplayHelp();
  const std::string out = console.Out();
  ASSERT_TRUE(out.ends_with("\n\n"));
  const auto lines = Lines(out);
  // Must stop the test on a mismatch, because at() below indexes without a bounds check.
  ASSERT_EQ(lines.size(), 67u);
  // Line numbers count from 1, as an editor shows them.
  auto at = [&](size_t number) { return lines[number - 1]; };
  EXPECT_EQ(at(1), "");
  EXPECT_EQ(at(2), std::string(40, '='));
  EXPECT_EQ(at(3), "Nuvoscope (NUV) for Harbrix");
  EXPECT_EQ(at(4), "Version 1.0.0");
  EXPECT_EQ(at(5), std::string(40, '='));
  EXPECT_EQ(at(13), "    nuv_tool [OPTIONS]");
  // Built from the same macro as the help text, so a different default host does not break the
  // test.
  EXPECT_EQ(at(19), std::string("        --server <url>              Override server URL (default: ") +
                        NUV_ACCOUNT_SERVICE_HOST + ")");
  EXPECT_EQ(at(24),
            "        --mode <mode>               Operation mode: minimal|interactive|full|connectivity|disks|auth");
  EXPECT_EQ(at(25), "                                    (default: interactive)");
  EXPECT_EQ(at(36), "                                      - 'prod' = product logs location");
  EXPECT_EQ(at(42), "        --version                   Display version information");
  EXPECT_EQ(at(44), "EXAMPLES:");
  const char* comments[] = {"    # Interactive mode (prompts for password)", "    # List available datacenters",
                            "    # Test specific datacenter", "    # Use proxy", "    # Verbose mode for debugging"};
  // For the data-center and proxy examples only the option word is checked, leaving the sample
  // value free.
  const char* tails[] = {"", " --list-dcs", " --dc ", " --proxy ", " -v"};
  for (size_t e = 0; e < 5; ++e) {
    EXPECT_EQ(at(45 + 3 * e), comments[e]);
    EXPECT_TRUE(at(46 + 3 * e).starts_with("    nuv_tool -u ")) << at(46 + 3 * e);
    EXPECT_NE(at(46 + 3 * e).find(tails[e], 16), std::string::npos) << at(46 + 3 * e);
    EXPECT_EQ(at(47 + 3 * e), "");
  }
  EXPECT_TRUE(at(55).ends_with(":8080"));
  EXPECT_EQ(at(60), "NOTES:");
  EXPECT_EQ(at(63), "    - Generated logs: nuv_event.log, nuv_hx.log, nuv_curl.log");
  EXPECT_EQ(at(65), "FOR MORE INFORMATION:");
  EXPECT_TRUE(at(66).starts_with("    See "));
  EXPECT_EQ(at(67), "");
}

TEST(NuvOptionsTexts, VersionText) {
  ReplUiTesting::ConsoleCapture console;
  DisplayVersion();
  EXPECT_TRUE(console.Out().starts_with("Nuvoscope (NUV) for Harbrix\nVersion 1.0.0\n")) << console.Out();
  EXPECT_EQ(console.Err(), "");
}

}  // namespace
