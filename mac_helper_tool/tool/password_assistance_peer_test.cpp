// Password assistance against the fake agent, with a fake panel in the test's own
// applications folder that writes down the arguments it got.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/events.h"
#include "mac_helper_tool/launcher/child_reaper.h"
#include "mac_helper_tool/tool/password_assistance.h"
#include "mac_helper_tool/tool/per_user_work.h"
#include "mac_helper_tool/tool/testing/per_user_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HelperTesting::Agent;

constexpr const char* kListPath = "/api/tandrel/password/requests";

struct PanelRun {
  pid_t pid = 0;
  std::vector<std::string> args;
};

// The panel where the helper looks for it; each run leaves one record file named after its pid.
class FakePanel {
 public:
  // The folder must be set first, because PasswordPanelLocation builds its result on it; the
  // script then lies exactly where the code under test looks.
  FakePanel() {
    Harbrix::SetApplicationsFolder(dir_ / "Applications");
    const fs::path panel = Harbrix::PasswordPanelLocation();
    fs::create_directories(panel.parent_path());
    fs::create_directories(dir_ / "runs");
    // The script writes the argument count and then one argument per line, to a file named after
    // its own pid. It writes under a .tmp name and renames at the end, so a reader never meets
    // half a record under the final name. An argument holding a line break would be read back as
    // two.
    std::ofstream(panel) << "#!/bin/sh\n"
                         << "out='" << dir_ / "runs"
                         << "'/$$\n"
                         << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                         << "mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(panel, fs::perms::owner_all);
  }
  // The folder is a process-wide setting, so it goes back to the default before the temporary
  // folder is destroyed.
  ~FakePanel() { Harbrix::SetApplicationsFolder("/Applications"); }

  std::vector<PanelRun> Runs() const {
    std::vector<PanelRun> runs;
    for (const auto& e : fs::directory_iterator(dir_ / "runs")) {
      // A run still writing its record does not count yet.
      if (e.path().extension() == ".tmp") continue;
      PanelRun run;
      run.pid = std::stoi(e.path().filename());
      std::ifstream in(e.path());
      std::string line;
      std::getline(in, line);
      const int count = std::stoi(line);
      // The count bounds the reading, so an empty argument is kept as an empty line: a record of
      // "2", "r-nfd" and a Base64 line gives two arguments.
      for (int i = 0; i < count && std::getline(in, line);) run.args.push_back(line), ++i;
      runs.push_back(run);
    }
    return runs;
  }
  // Waits until `n` runs wrote their records, and a little longer for any that should not come.
  std::vector<PanelRun> WaitForRuns(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Runs().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // With n = 0 the loop above ends at once and this pause is the whole wait, which is how a test
    // shows that no panel came.
    std::this_thread::sleep_for(200ms);
    return Runs();
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  XpcTest::TempFolder dir_;
};

// Records the error events the pass raises.
class Events : public Common::TraceLogic {
 public:
  // Registered for exactly the object's lifetime; the destructor must take it out again, or later
  // events would reach a dead object.
  Events() { Common::AddTraceLogic(*this); }
  ~Events() override { Common::RemoveTraceLogic(*this); }
  void Trace(Common::EventLevel level, unsigned module, unsigned, const unsigned short* text) override {
    Add(level, module, text);
  }
  void Trace(const char*, Common::EventLevel level, unsigned module, unsigned, const unsigned short* text) override {
    Add(level, module, text);
  }
  void TraceError(Common::EventLevel level, const Common::Error& error) override {
    // No module number comes with this overload, so 0 is recorded; an expected 372 therefore
    // cannot be met by an event raised this way.
    Add(level, 0, error.Text().c_str());
  }
  void TraceError(const char*, Common::EventLevel level, const Common::Error& error) override {
    Add(level, 0, error.Text().c_str());
  }
  std::vector<std::pair<unsigned, std::string>> Errors() {
    std::lock_guard<std::mutex> l(m_);
    return errors_;
  }

 private:
  void Add(Common::EventLevel level, unsigned module, const unsigned short* text) {
    if (level != Common::EventLevelError) return;
    std::lock_guard<std::mutex> l(m_);
    errors_.emplace_back(module, Common::ToStdString(text));
  }
  std::mutex m_;
  std::vector<std::pair<unsigned, std::string>> errors_;
};

testpeers::agent::Rule List(int status, std::string body) {
  testpeers::agent::Rule r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

bool Reaped(pid_t pid) {
  struct stat st;
  // A zombie keeps its /proc entry until its parent waits for it, so a missing entry means the
  // process has ended and was reaped.
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

std::string B64(const std::string& utf8) { return Harbrix::EncodeStringToBase64(Common::ToString(utf8)); }

TEST(PasswordAssistancePeer, ADecomposedArchiveNameMatchesAPrecomposedPathAndThePanelIsReaped) {
  FakePanel panel;
  // "cafe" + combining acute against the path's precomposed U+00E9; a name that only ends the
  // last component, without the separator before it, is no match.
  Agent().Script("GET", kListPath, List(200, R"([{"archiveName":"cafe\u0301.zip","requestId":"r-nfd"},
                                                 {"archiveName":"other.zip","requestId":"r-other"},
                                                 {"archiveName":"fe\u0301.zip","requestId":"r-suffix"}])"));
  // Here the accented letter is the two bytes c3 a9. The pass decomposes it, so the path ends in
  // the first archive name with a slash before it; for the third name the character before the
  // match is "a", not a slash.
  const std::string path = "/Users/u/Drive/nfd/caf\xc3\xa9.zip";
  Harbrix::AskPasswordIfNeeded(path);
  const auto runs = panel.WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  // The panel is given the decomposed path, with cc 81 after the e, not the bytes the caller
  // passed.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"r-nfd", B64("/Users/u/Drive/nfd/cafe\xcc\x81.zip")}));
  // The record is written before the script exits, so the process may still be there for a moment.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Reaped(runs[0].pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Reaped(runs[0].pid)) << "panel " << runs[0].pid << " left as a zombie";
}

TEST(PasswordAssistancePeer, ARequestIdReachesThePanelAsOneArgumentAndIsNeverRun) {
  FakePanel panel;
  // Space, quote, semicolon and command substitution would each split the command or run touch if
  // the id were not quoted. It holds no double quote or backslash, so it can go into the JSON text
  // below as it is.
  const std::string id = "a b';$(touch " + panel / "P" + ")";
  Agent().Script("GET", kListPath, List(200, "[{\"archiveName\":\"quoted.zip\",\"requestId\":\"" + id + "\"}]"));
  Harbrix::AskPasswordIfNeeded(std::string("/Users/u/Drive/quoted.zip"));
  const auto runs = panel.WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{id, B64("/Users/u/Drive/quoted.zip")}));
  EXPECT_FALSE(fs::exists(panel / "P"));
}

TEST(PasswordAssistancePeer, ASecondCallWithinASecondOnlyLogsItsDuplicate) {
  FakePanel panel;
  Agent().Script("GET", kListPath, List(200, R"([{"archiveName":"twice.zip","requestId":"r-twice"}])"));
  // The count may hold requests of earlier tests, so only the difference from here is checked.
  const std::size_t before = Agent().Count("GET", kListPath);
  // The std::string overload is the one with the filter of repeats; the Common::String overload
  // would fetch both times.
  Harbrix::AskPasswordIfNeeded(std::string("/Users/u/Drive/twice.zip"));
  Harbrix::AskPasswordIfNeeded(std::string("/Users/u/Drive/twice.zip"));
  EXPECT_EQ(Agent().Count("GET", kListPath), before + 1);
  EXPECT_EQ(panel.WaitForRuns(1).size(), 1u);
  // Another path is no duplicate of it.
  Harbrix::AskPasswordIfNeeded(std::string("/Users/u/Drive/other/twice.zip"));
  // The filter compares whole paths, so the same archive name in another folder leads to a second
  // fetch.
  EXPECT_EQ(Agent().Count("GET", kListPath), before + 2);
}

TEST(PasswordAssistancePeer, AgentFailuresAreErrorEventsAndStartNoPanel) {
  FakePanel panel;
  struct Case {
    int status;
    std::string body;
    std::string event;  // a piece of the event's text
  } cases[] = {
      {401, R"({"domain":"AGENT","reason":"Locked","serCode":"E42"})", "\"reason\" : \"Locked\""},
      {500, "", "\"domain\" : \"\""},
      {200, "not json", "\"serCode\" : \"\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh recorder for each case, so the size check below sees only that case's events.
    Events events;
    Agent().Script("GET", kListPath, List(c.status, c.body));
    // The filter's table is static and lives as long as the test program. With one shared path the
    // second and third case would be dropped as duplicates, and no event would be raised.
    Harbrix::AskPasswordIfNeeded(std::string("/Users/u/Drive/failing" + std::to_string(n++) + "/x.zip"));
    const auto errors = events.Errors();
    ASSERT_EQ(errors.size(), 1u) << c.status;
    // 372 is the module the pass uses when it reports a client error, so all three failures must
    // arrive as that exception type and not as some other one.
    EXPECT_EQ(errors[0].first, 372u);
    EXPECT_NE(errors[0].second.find(c.event), std::string::npos) << errors[0].second;
  }
  EXPECT_TRUE(panel.WaitForRuns(0).empty());
}

TEST(PasswordAssistancePeer, ThroughTheHelpersProtocolTheReplyComesAfterThePanelStarted) {
  // Declared before the helper, so the helper is destroyed first and the applications folder is
  // reset after it.
  FakePanel panel;
  HelperTesting::PerUserInstance helper;
  Agent().Script("GET", kListPath, List(200, R"([{"archiveName":"proto.zip","requestId":"r-proto"}])"));
  const std::size_t before = Agent().Count("GET", kListPath);
  auto r = helper.Call(Harbrix::Method::kAskPassword,
                       {Xpc::Value::Int(getuid()), Xpc::Value::String("/Users/u/Drive/proto.zip")});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.values.empty());
  // Checked without waiting: the fetch must be done by the time the reply arrives. The panel's
  // record may come later, so that is waited for.
  EXPECT_EQ(Agent().Count("GET", kListPath), before + 1);
  const auto runs = panel.WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args[0], "r-proto");
}

}  // namespace
