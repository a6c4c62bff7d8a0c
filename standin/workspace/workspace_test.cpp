/*
 * Runs the reveal code against a temporary state folder and a fake opener placed first on the
 * PATH. The fixture sets the environment that SelectFile reads, and Opened polls for the file the
 * fake opener leaves behind. The tests compare that output, the recorded selections and the
 * process's remaining children with what each reveal should cause.
 */
#include "standin/workspace/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;

// Processes whose parent is this one, by /proc (zombies included).
int ChildrenOfThisProcess() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one: "42 (a) b) S 7" leaves " S 7", giving state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

// The opener is a script of the test that writes how many arguments it got and the first.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    ::setenv(Workspace::kFolderVariable, (dir_ / "state").c_str(), 1);
    // Copied into a string before setenv replaces PATH, because the pointer from getenv may not
    // outlive that change.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::mkdir((dir_ / "bin").c_str(), 0700);
    // The script writes to a temporary name and then renames it, so a polling test finds either no
    // file or the whole output. The stream is a temporary that closes at the end of the statement;
    // a script still open for writing could fail to start.
    std::ofstream(dir_ / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" << dir_ / "opened.tmp"
                                         << "\"\nmv \"" << dir_ / "opened.tmp"
                                         << "\" \"" << dir_ / "opened"
                                         << "\"\n";
    ::chmod((dir_ / "bin/xdg-open").c_str(), 0700);
    ::setenv("PATH", (dir_ / "bin:" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv(Workspace::kFolderVariable);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // Looks at least once, then every 10 ms until the time is up. "" means that no output appeared.
  std::string Opened(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    do {
      std::ifstream in(dir_ / "opened");
      if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  CommonTesting::TempFolder dir_;
  std::string saved_path_;
};

TEST_F(WorkspaceTest, RevealsAreRecordedInOrderAndNothingIsOpenedWithoutADesktop) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(Workspace::SelectFile("/drive/a", "/drive/a"));
  // The quotes and the line break check that a record stays on one line and reads back unchanged.
  ASSERT_TRUE(Workspace::SelectFile("/drive/b \"quoted\"\nline", "/drive"));
  std::vector<Workspace::Selection> want = {{"/drive/a", "/drive/a"}, {"/drive/b \"quoted\"\nline", "/drive"}};
  EXPECT_EQ(Workspace::RecordedSelections(), want);
  struct stat st {};
  ASSERT_EQ(::stat(Workspace::SelectionsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This waits out the full 200 ms, as an opener started by mistake would need a moment to leave
  // its output.
  EXPECT_EQ(Opened(200ms), "");
}

TEST_F(WorkspaceTest, WithADesktopTheFolderReachesTheOpenerAsOneArgumentAndTheOpenerIsReaped) {
  ::setenv("DISPLAY", ":0", 1);
  // A shell would split this name at the space or run the command in it, creating P. The folder
  // must exist, or SelectFile would open its parent instead.
  const std::string folder = dir_ / "a b';$(touch P)";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(Workspace::SelectFile(folder, folder));
  EXPECT_EQ(Opened(5s), "1\n" + folder + "\n");
  EXPECT_FALSE(std::ifstream(dir_ / "P").good());
  EXPECT_FALSE(std::ifstream("P").good());
  // The opener ended and was waited for: no child of ours is left, running or a zombie.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ChildrenOfThisProcess() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The output can appear before the script has exited and been waited for, hence the polling
  // above. That loop also stops at its deadline, so the count is checked once more here.
  EXPECT_EQ(ChildrenOfThisProcess(), 0);
}

TEST_F(WorkspaceTest, AFileIsShownInTheFolderThatHoldsIt) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  const std::string file = dir_ / "f.txt";
  std::ofstream(file) << "x";
  // The root is the file itself, which makes SelectFile cut the path back to the temporary folder.
  ASSERT_TRUE(Workspace::SelectFile(file, file));
  EXPECT_EQ(Opened(5s), "1\n" + dir_.Path() + "\n");
}

}  // namespace
