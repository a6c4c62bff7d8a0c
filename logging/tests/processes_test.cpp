/*
 * Checks what two processes do to the same log files, once with a compressed numbered set and once
 * with a shared plain file. StartChild runs this program again, Child.Run there picks its work by
 * the job name, and the parent takes the exit code through Wait before it examines the files. A
 * child that crashes or can't be started thus shows up as a code other than 0.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "logging/manager.h"
#include "logging/testing/log_files.h"

namespace Logging {
namespace {

using Testing::Log;
using Testing::TempFolder;

// The child side: this same program started again with one test selected and its job in the
// environment. A fresh process, since forking one whose writer threads run would copy their
// state without the threads.
const char* Job() { return std::getenv("LOGGING_PROCESSES_JOB"); }
const char* Folder() { return std::getenv("LOGGING_PROCESSES_FOLDER"); }

pid_t StartChild(const char* job, const std::string& folder) {
  const pid_t pid = ::fork();
  // The variables are set after the fork, so the parent's environment stays without a job and its
  // own Child.Run is skipped.
  if (pid == 0) {
    ::setenv("LOGGING_PROCESSES_JOB", job, 1);
    ::setenv("LOGGING_PROCESSES_FOLDER", folder.c_str(), 1);
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it. On failure n is -1, the path
    // becomes empty, execl fails and the child leaves with 127.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    ::execl(self, self, "--gtest_filter=Child.Run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LogScopeConfig Numbered(const std::string& folder) {
  LogScopeConfig config("set", 1048576, 10, LogScopeConfig::GZIP, false);
  config.Folder = folder;
  // The checks below compare whole lines, so the file must hold the bare message and a line end.
  config.Flags = 0;
  return config;
}

void WriteShared(const std::string& path, int who) {
  SharedFileConfig config;
  config.File = path;
  config.Flags = 0;
  GetLogger().TuneChannel("shared", config);
  for (int i = 0; i < 10000; ++i) Log("shared", 2, "writer %d line %d with some text after it", who, i);
  GetLogger().RemoveChannel("shared");
}

TEST(Child, Run) {
  if (Job() == nullptr) GTEST_SKIP() << "run by the other tests as their second process";
  const std::string job = Job();
  if (job == "numbered") {
    GetLogger().TuneChannel("set", Numbered(Folder()));
    for (int i = 0; i < 100; ++i) Log("set", 2, "from the child %d", i);
    GetLogger().RemoveChannel("set");
  } else if (job == "shared1" || job == "shared2") {
    WriteShared(std::string(Folder()) + "/shared.log", job == "shared1" ? 1 : 2);
  }
}

TEST(Processes, SecondProcessOnANumberedSetWritesNothing) {
  TempFolder folder;
  ASSERT_EQ(GetLogger().TuneChannel("set", Numbered(folder.Path())), 0);
  EXPECT_EQ(Wait(StartChild("numbered", folder.Path())), 0);
  for (int i = 0; i < 100; ++i) Log("set", 2, "from the parent %d", i);
  GetLogger().FlushBuffers();  // the parent's first member is complete now
  EXPECT_EQ(Wait(StartChild("numbered", folder.Path())), 0);
  Log("set", 2, "parent again");
  GetLogger().RemoveChannel("set");
  bool ok = false;
  const std::string text = Testing::Unzip(folder / "set.0.log.gz", ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(text.find("child"), std::string::npos);
  EXPECT_NE(text.find("from the parent 99\nparent again\n"), std::string::npos);
}

TEST(Processes, TwoProcessesShareOneFileLineByLine) {
  TempFolder folder;
  // Both children are started before either is waited for, so that their writing can overlap.
  const pid_t first = StartChild("shared1", folder.Path());
  const pid_t second = StartChild("shared2", folder.Path());
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
  const std::regex pattern("writer ([12]) line ([0-9]+) with some text after it");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : Testing::Lines(Testing::ReadFile(folder / "shared.log"))) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    seen.insert({std::stoi(match[1]), std::stoi(match[2])});
  }
  // Two writers with 10000 lines make 20000 different pairs. A lost line makes the set smaller and
  // a torn one fails the match above, but a line written twice would not show.
  EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
}  // namespace Logging
