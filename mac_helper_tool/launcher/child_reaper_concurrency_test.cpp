// The reaper waits for the children handed to it, while they run and after they end, and its
// thread stops at once when asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mac_helper_tool/launcher/child_reaper.h"
#include "mac_helper_tool/launcher/linux_ex.h"

namespace {

using namespace std::chrono_literals;

// No entry under /proc: the child has ended and was waited for (a zombie keeps its entry).
bool Reaped(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChildReaper, AdoptedChildrenLeaveNoZombie) {
  LinuxEx::ChildReaper reaper;
  std::vector<pid_t> pids;
  // Children that end at once, one that ends later, from several threads at the same time.
  std::vector<std::thread> starters;
  std::mutex m;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&, i] {
      const pid_t pid = LinuxEx::CreateProcessNoWait(i == 0 ? "sleep 0.3" : "exit 0", false, nullptr, nullptr, nullptr);
      ASSERT_GT(pid, 0);
      reaper.Adopt(pid);
      std::lock_guard<std::mutex> l(m);
      pids.push_back(pid);
    });
  for (auto& t : starters) t.join();
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_TRUE(WaitUntil([&] { return reaper.Pending() == 0; }));
  for (pid_t pid : pids) EXPECT_TRUE(Reaped(pid)) << pid;
}

TEST(ChildReaper, StopsAtOnceWithAChildStillRunning) {
  const pid_t pid = LinuxEx::CreateProcessNoWait("exec sleep 30", false, nullptr, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  {
    LinuxEx::ChildReaper reaper;
    reaper.Adopt(pid);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reaper.Pending(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the child's 30 s
  kill(pid, SIGKILL);
  LinuxEx::ChildReaper::Process().Adopt(pid);
  EXPECT_TRUE(WaitUntil([&] { return Reaped(pid); }));
}

}  // namespace
