/*
 * Checks what an assertion prints and how the process ends under different environment settings.
 * Most cases go through RunAssertion, which forks a child, redirects its output into pipes and
 * returns the text with the wait status, so that an abort cannot take the test program down. The
 * logger case runs in the test process itself, since its callback stores into a local static
 * string.
 */
#include "logging/assert.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

struct ChildResult {
  // The raw waitpid word, to be read with WIFEXITED, WIFSIGNALED and their companions.
  int status;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes only when every write end of the pipe is closed, and then
// closes fd.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// Runs one assertion in a child process with the given environment and collects its streams.
ChildResult RunAssertion(const char* mode, const char* logfile) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  // The child inherits our unwritten standard output (test output buffered while it goes to a
  // pipe) and its fflush would write that into the pipe the test reads as the child's.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (mode != nullptr)
      setenv("ZENTRIK_SAFE_ASSERT", mode, 1);
    else
      unsetenv("ZENTRIK_SAFE_ASSERT");
    if (logfile != nullptr)
      setenv("ZENTRIK_SAFE_ASSERT_LOGFILE", logfile, 1);
    else
      unsetenv("ZENTRIK_SAFE_ASSERT_LOGFILE");
    // The parent may already have read its own mode and the child inherits that state, so the new
    // environment counts only after a second read.
    Logging::AssertControl::ReinitializeForTesting();
    AssertionFailed("x > 0", "file.cpp", 12);
    std::fflush(nullptr);
    // Leaves without running the exit handlers inherited from the test program. Status 7 shows
    // that the child got past the assertion.
    _exit(7);
  }
  // The parent must drop its own write ends, or Drain would wait for an end of file that never
  // comes.
  close(out[1]);
  close(err[1]);
  ChildResult result;
  result.out = Drain(out[0]);
  result.err = Drain(err[0]);
  waitpid(child, &result.status, 0);
  return result;
}

const char* const kText = "Assertion failed: x > 0, file file.cpp, line 12";

TEST(Assertions, DefaultWritesTextAndStackToStandardError) {
  const ChildResult result = RunAssertion(nullptr, nullptr);
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 7);
  // A search from the back limited to position 0 matches only at the start, so the text must come
  // first.
  EXPECT_EQ(result.err.rfind(std::string(kText) + "\n", 0), 0u);
  EXPECT_GT(result.err.size(), std::string(kText).size() + 1);  // the stack follows
  EXPECT_TRUE(result.out.empty());
}

TEST(Assertions, LogAndAbortOnStandardOutput) {
  // 0x24 is kAbort + kLog. The text arrives although abort ends the child, because ProcessAssert
  // flushes the stream first.
  const ChildResult result = RunAssertion("0x24", "stdout");
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
  EXPECT_EQ(result.out, std::string(kText) + "\n");
}

TEST(Assertions, WordModes) {
  const struct {
    const char* mode;
    bool text;
    // The unknown word in "log bogus" cancels the valid one before it, and "stack" alone has no
    // outlet to write to.
    bool stack;
  } cases[] = {{"log stack", true, true}, {"log", true, false},    {"log bogus", false, false},
               {"0", false, false},       {"break", false, false}, {"stack", false, false}};
  for (const auto& c : cases) {
    const ChildResult result = RunAssertion(c.mode, nullptr);
    ASSERT_TRUE(WIFEXITED(result.status)) << c.mode;
    EXPECT_EQ(WEXITSTATUS(result.status), 7) << c.mode;
    EXPECT_EQ(result.err.find(kText) != std::string::npos, c.text) << c.mode;
    EXPECT_EQ(result.err.size() > std::string(kText).size() + 1, c.stack) << c.mode;
  }
}

TEST(Assertions, LogFile) {
  char path[] = "/tmp/logging_assert_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const ChildResult result = RunAssertion("log", path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  EXPECT_EQ(text.str(), std::string(kText) + "\n");
  EXPECT_TRUE(result.err.empty());
  // A file that cannot be opened leaves standard error as the target.
  const ChildResult fallback = RunAssertion("log", "/nonexistent/dir/file");
  EXPECT_EQ(fallback.err, std::string(kText) + "\n");
}

TEST(Assertions, EventModeReachesTheLogger) {
  static std::string seen;
  Logging::AssertControl::SetLogger([](int level, unsigned module, unsigned code, const char* text) {
    // Appends rather than assigns, so a second, unwanted call would change "boom" and be noticed.
    if (level == 5 && module == 0 && code == 27) seen += text;
  });
  setenv("ZENTRIK_SAFE_ASSERT", "event", 1);
  Logging::AssertControl::ReinitializeForTesting();
  EXPECT_TRUE(ProcessAssert(nullptr, nullptr, 0, "boom"));
  EXPECT_EQ(seen, "boom");
  setenv("ZENTRIK_SAFE_ASSERT", "0", 1);
  Logging::AssertControl::ReinitializeForTesting();
  EXPECT_FALSE(ProcessAssert(nullptr, nullptr, 0, "quiet"));
  EXPECT_EQ(seen, "boom");
  Logging::AssertControl::SetLogger(nullptr);
}

}  // namespace
