// The pieces of password assistance that need no agent: the texts handed to the panel, the
// panel check over the process list, and the filter of repeated requests.
#include "mac_helper_tool/tool/password_assistance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "mac_helper_tool/launcher/linux_ex.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;

Common::String U16(const std::string& text) { return Common::ToString(text); }

TEST(PasswordAssistance, Base64OfTheUtf8Bytes) {
  struct Case {
    const char* text;
    const char* base64;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xc3\xa9", "w6k="},
      // Long enough that a line-breaking encoder would break it.
      {"/Users/someone/Drive/a rather long folder name/and an archive name.zip",
       "L1VzZXJzL3NvbWVvbmUvRHJpdmUvYSByYXRoZXIgbG9uZyBmb2xkZXIgbmFtZS9hbmQgYW4gYXJjaGl2ZSBuYW1lLnppcA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Harbrix::EncodeStringToBase64(U16(c.text)), c.base64) << c.text;
}

TEST(PasswordAssistance, DecompositionIsCanonical) {
  // U+00E9 becomes e and U+0301; an already decomposed text stays as it is.
  EXPECT_EQ(Ostro::Utility::DecomposeString(U16("caf\xc3\xa9")), U16("cafe\xcc\x81"));
  EXPECT_EQ(Ostro::Utility::DecomposeString(U16("cafe\xcc\x81")), U16("cafe\xcc\x81"));
  EXPECT_EQ(Ostro::Utility::DecomposeString(U16("plain")), U16("plain"));
}

TEST(PasswordAssistance, AShellQuotedWordReachesTheProgramUnchanged) {
  XpcTest::TempFolder dir;
  const std::string marker = dir / "P";
  for (std::string word : {std::string("a b';$(touch ") + marker + ")", std::string("`touch ") + marker + "`",
                           std::string("\"$HOME\" \\ ; | & > ") + marker, std::string("''"), std::string("")}) {
    int out = 1;
    const std::string command = "printf '%s|' " + Harbrix::ShellQuote(word);
    const pid_t pid = LinuxEx::CreateProcessNoWait(command.c_str(), false, nullptr, &out, nullptr);
    ASSERT_GT(pid, 0);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(out);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(got, word + "|");
  }
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
}

// A process of ours whose command line is the given program with its arguments.
class Running {
 public:
  Running(const std::string& program, const std::string& args) {
    // The shell stays, so that its command line keeps the arguments.
    std::ofstream(program) << "#!/bin/sh\nwhile :; do sleep 0.1; done\n";
    chmod(program.c_str(), 0700);
    const std::string command = "exec " + Harbrix::ShellQuote(program) + " " + args;
    pid_ = LinuxEx::CreateProcessNoWait(command.c_str(), false, nullptr, nullptr, nullptr);
    // Until the script itself runs, its command line is not yet the one to find.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (std::string cmdline; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
      std::getline(in, cmdline, '\0');
      if (cmdline == "/bin/sh") break;
    }
  }
  ~Running() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

TEST(PasswordAssistance, ThePanelCheckMatchesTheWholeWordFollowedByTheLiteralId) {
  XpcTest::TempFolder dir;
  Running panel(dir / "password_panel", "req-1 'a b'\\'';$(touch " + dir / "P" + ")' tail");
  Running lookalike(dir / "xpassword_panel", "req-2");
  Running reversed(dir / "other", "req-3 password_panel");
  struct Case {
    std::string id;
    bool shown;
  } cases[] = {
      {"req-1", true},          {"a b';$(touch " + dir / "P" + ")", true},  // literal text, not shell syntax
      {"req-2", false},                                                     // not the whole word
      {"req-3", false},                                                     // the id must come after the word
      {"req-.", false},                                                     // no pattern
      {"never-started", false},                                             // nor its own search
  };
  for (const auto& c : cases) EXPECT_EQ(Harbrix::IsPasswordPanelShown(U16(c.id)), c.shown) << c.id;
  struct stat st;
  EXPECT_NE(stat((dir / "P").c_str(), &st), 0);
}

TEST(PasswordAssistance, RepeatsWithinASecondAreDuplicates) {
  using Clock = Harbrix::RecentPasswordRequests::Clock;
  Clock::time_point now{};
  now += 1h;
  Harbrix::RecentPasswordRequests recent([&] { return now; });
  EXPECT_FALSE(recent.IsDuplicate("/a"));
  now += 500ms;
  EXPECT_TRUE(recent.IsDuplicate("/a"));  // a duplicate does not move the time kept
  EXPECT_FALSE(recent.IsDuplicate("/b"));
  now += 500ms;
  EXPECT_TRUE(recent.IsDuplicate("/a"));  // exactly one second after: still a duplicate
  now += 1ms;
  EXPECT_FALSE(recent.IsDuplicate("/a"));
  now += 1500ms;
  EXPECT_FALSE(recent.IsDuplicate("/a"));

  // Paths of the past are dropped, and a burst of new ones never grows the table past its bound.
  EXPECT_EQ(recent.Size(), 1u);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(recent.IsDuplicate("/burst/" + std::to_string(i)));
  EXPECT_EQ(recent.Size(), Harbrix::RecentPasswordRequests::kMaxEntries);
  EXPECT_TRUE(recent.IsDuplicate("/burst/999"));
}

}  // namespace
