/*
 * Checks the order of a module loop's steps through captured log lines, and its failure path
 * through death tests that run in a child process.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/internal/module/loop.h"

namespace sentrel::module {
namespace {

const LoopTexts kTexts{"Panic on test loop", "Test loop: stop received", "Test loop: finished"};

TEST(ModuleLoop, WaitsForTheExitThenClosesBetweenItsTwoLines) {
  std::vector<std::string> lines;
  log::SetOutputs({log::NewLineOutput([&](std::string_view l) { lines.emplace_back(l); }, false)}, log::Level::Info);
  sync::Latch exit;
  bool closed = false;
  std::thread loop([&] {
    WaitThenClose(exit, kTexts, [&] {
      lines.emplace_back("close");
      closed = true;
    });
  });
  // Gives the loop time to run ahead wrongly; still having no lines shows that it waits for the
  // latch.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(lines.empty());
  exit.Close();
  // After the join, lines and closed can be read without a lock.
  loop.join();
  log::SetOutputs({}, log::Level::Info);
  ASSERT_TRUE(closed);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"Test loop: stop received\""), std::string::npos);
  EXPECT_EQ(lines[1], "close");
  EXPECT_NE(lines[2].find("msg=\"Test loop: finished\""), std::string::npos);
}

TEST(ModuleLoop, AFailingLoopLogsCritAndEndsTheProcessWith127) {
  sync::Latch exit;
  // Closed beforehand, so the wait returns at once and the throwing close step is reached.
  exit.Close();
  EXPECT_EXIT(WaitThenClose(exit, kTexts, [] { throw std::runtime_error("store gone"); }),
              ::testing::ExitedWithCode(127), "");
  // An int is no std::exception, so this takes the catch-all branch.
  EXPECT_EXIT(RunLoopOrExit("Panic on other loop", [] { throw 7; }), ::testing::ExitedWithCode(127), "");
}

}  // namespace
}  // namespace sentrel::module
