// The launcher as its callers use it: exit statuses, what the child inherits (descriptors and
// environment) and the pipes it hands back.
#include "mac_helper_tool/launcher/linux_ex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CommonTesting::ScopedEnv;

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the command with its standard output on a pipe; returns what it wrote.
std::string OutputOf(const char* command, bool clear, const char** environment = nullptr) {
  int out = 1;
  const pid_t pid = LinuxEx::CreateProcessNoWait(command, clear, nullptr, &out, environment);
  EXPECT_GT(pid, 0);
  EXPECT_GE(out, 0);
  if (pid <= 0 || out < 0) return "";
  std::string text = ReadAll(out);
  EXPECT_EQ(Wait(pid), 0);
  return text;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST(Launcher, WaitGivesTheExitStatusOrMinusOne) {
  struct Case {
    const char* command;
    int status;
  } cases[] = {
      {"exit 3", 3},
      {"true", 0},
      {"exit 255", 255},
      {"kill -KILL $$", -1},                      // ended by a signal
      {"no_such_command_for_the_launcher", 127},  // the shell's own status
      {"", -1},                                   // nothing to start
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxEx::CreateProcessWait(c.command, false, nullptr), c.status) << c.command;
}

TEST(Launcher, TheChildHasOnlyItsStandardHandlesOnDevNull) {
  // A descriptor of ours that a careless launcher would hand on.
  const int leaked = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const pid_t pid = LinuxEx::CreateProcessNoWait("exec sleep 10", false, nullptr, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (std::string comm; comm != "sleep" && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    std::ifstream(proc + "/comm") >> comm;
  }
  // The program itself may still hold a file of its start-up (its locale) for a moment; a
  // descriptor handed on by the launcher stays for good.
  const std::map<std::string, std::string> expected{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::map<std::string, std::string> fds;
  deadline = std::chrono::steady_clock::now() + 10s;
  do {
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
      fds[e.path().filename()] = fs::read_symlink(e.path(), ec);
    }
    if (fds == expected) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  kill(pid, SIGKILL);
  EXPECT_EQ(Wait(pid), -1);
  close(leaked);
  EXPECT_EQ(fds, expected);
}

TEST(Launcher, TheEnvironmentIsInheritedWithOverridesAndWithoutWhatMustNotPass) {
  ScopedEnv lang("LANG", "xx_YY.UTF-8"), tmp("TMPDIR", "/somewhere"), keep("LAUNCHER_KEEP", "1"),
      report(LinuxEx::CommonErrorEnvVar, "/tmp/report"), dyld("DYLD_LIBRARY_PATH", "/dyld"),
      library_path("LD_LIBRARY_PATH", "/no/such/library/folder"), unset("LAUNCHER_NOT_SET", nullptr);
  const char* overrides[] = {"LANG=C", "TMPDIR", "LAUNCHER_NOT_SET", "LAUNCHER_NEW=v", "=bad", "", nullptr};
  auto lines = Lines(OutputOf("env", true, overrides));
  EXPECT_TRUE(lines.count("LANG=C"));
  EXPECT_TRUE(lines.count("LAUNCHER_KEEP=1"));
  EXPECT_TRUE(lines.count("LAUNCHER_NEW=v"));
  for (const auto& line : lines)
    for (const char* gone : {"LANG=xx", "TMPDIR=", "LAUNCHER_NOT_SET", "ZENTRIK_ERROR_REPORT_FILE=",
                             "DYLD_LIBRARY_PATH=", "LD_LIBRARY_PATH=", "LD_PRELOAD=", "=bad"})
      EXPECT_NE(line.rfind(gone, 0), 0u) << line;

  // Without clearing, the loader variables pass; the report file never does.
  lines = Lines(OutputOf("env", false));
  EXPECT_TRUE(lines.count("LD_LIBRARY_PATH=/no/such/library/folder"));
  EXPECT_TRUE(lines.count("DYLD_LIBRARY_PATH=/dyld"));
  EXPECT_TRUE(lines.count("LANG=xx_YY.UTF-8"));
  for (const auto& line : lines) EXPECT_NE(line.rfind("ZENTRIK_ERROR_REPORT_FILE=", 0), 0u);

  // A later override of the same name wins over an earlier one.
  const char* twice[] = {"LAUNCHER_TWICE=1", "LAUNCHER_TWICE=2", nullptr};
  EXPECT_TRUE(Lines(OutputOf("env", false, twice)).count("LAUNCHER_TWICE=2"));
}

TEST(Launcher, PipesReachTheChildsDescriptors) {
  // Standard output reaches our end; standard error still goes to /dev/null.
  EXPECT_EQ(OutputOf("echo out; echo err >&2", false), "out\n");

  int in = 0, out = 1;
  pid_t pid = LinuxEx::CreateProcessNoWait("tr a-z A-Z", false, &in, &out, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(in, "hello\n", 6), 6);
  close(in);
  EXPECT_EQ(ReadAll(out), "HELLO\n");
  EXPECT_EQ(Wait(pid), 0);

  // A descriptor above the standard ones is connected as well, and only it.
  out = 5;
  pid = LinuxEx::CreateProcessNoWait("echo five >&5; ls /proc/self/fd | wc -l >&5", false, nullptr, &out, nullptr);
  ASSERT_GT(pid, 0);
  const std::string text = ReadAll(out);
  EXPECT_EQ(Wait(pid), 0);
  // ls sees 0-2, 5 and the folder it reads.
  EXPECT_EQ(text, "five\n5\n");
}

TEST(Launcher, RefusedDescriptorMapsStartNothing) {
  struct Case {
    int in, out;
  } cases[] = {{1, 1}, {-1, 1}, {0, -3}};
  for (const auto& c : cases) {
    int in = c.in, out = c.out;
    EXPECT_EQ(LinuxEx::CreateProcessNoWait("true", false, &in, &out, nullptr), -1) << c.in << " " << c.out;
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
  }
  int out = 1;
  EXPECT_EQ(LinuxEx::CreateProcessNoWait("", false, nullptr, &out, nullptr), -1);
  EXPECT_EQ(out, -1);
}

}  // namespace
