// Runs the probe program, which carries the process-wide close, once per case: each case is a
// mode, a kind of close and how the process must end.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int signal = 0;  // the signal that ended the probe, 0 when it exited
  int exit_code = -1;
  std::string output;
};

std::string ProbeDir() {
  const char* dir = std::getenv("SAFE_CLOSE_PROBE_DIR");
  return dir ? dir : "";
}

Outcome RunProbe(std::optional<std::string> mode, const std::vector<std::string>& args,
                 bool close_while_constructing = false, bool preload_shim = false) {
  std::vector<std::string> env;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
      asan_options = *e;
    else if (std::strncmp(*e, "ZENTRIK_SAFE_CLOSE=", 19) != 0 &&
             std::strncmp(*e, "SAFE_CLOSE_PROBE_STATIC=", 24) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
      env.push_back(*e);
  }
  if (mode) env.push_back("ZENTRIK_SAFE_CLOSE=" + *mode);
  if (close_while_constructing) env.push_back("SAFE_CLOSE_PROBE_STATIC=1");
  if (preload_shim) {
    env.push_back("LD_PRELOAD=" + ProbeDir() + "/safe_close_probe_shim.so");
    // The shim comes before the sanitizer runtime, which is harmless here.
    asan_options += ":verify_asan_link_order=0";
  }
  env.push_back(asan_options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string path = ProbeDir() + "/safe_close_probe";
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << strerror(rc);
    close(out[0]);
    return o;
  }
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) o.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

struct Case {
  const char* name;
  std::optional<std::string> mode;
  std::vector<std::string> args;
  bool static_close;
  int signal;          // expected terminating signal, or 0 for a normal exit with code 0
  const char* output;  // expected output when the probe exits
};

std::string ModulePath() { return ProbeDir() + "/safe_close_probe_module.so"; }

TEST(SafeClose, EachModeReactsToEachKindOfClose) {
  const std::optional<std::string> unset;
  const Case cases[] = {
      {"bad close, mode unset", unset, {"close-bad"}, false, SIGABRT, ""},
      {"bad close, abort", "xabort", {"close-bad"}, false, SIGABRT, ""},
      {"bad close, break", "nobreakplease", {"close-bad"}, false, SIGTRAP, ""},
      {"bad close, off", "off", {"close-bad"}, false, 0, "-1 EBADF\n"},
      {"bad close, empty", "", {"close-bad"}, false, 0, "-1 EBADF\n"},
      {"good close, mode unset", unset, {"close-good"}, false, 0, "0 0\n"},
      {"good close, break", "break", {"close-good"}, false, 0, "0 0\n"},
      {"bad close, unchecked", unset, {"unchecked"}, false, 0, "-1 EBADF\n"},
      {"bad close, unchecked, break", "break", {"unchecked"}, false, 0, "-1 EBADF\n"},
      // A full disk is the caller's error to report, not a reason to stop the process.
      {"fclose on a full disk", unset, {"fclose-full"}, false, 0, "-1 ENOSPC\n"},
      {"fclose of a bad stream", unset, {"fclose-bad"}, false, SIGABRT, ""},
      {"fclose of a bad stream, off", "off", {"fclose-bad"}, false, 0, "-1 EBADF\n"},
      // Libraries loaded at run time close through the program's close.
      {"bad close in a library", unset, {"module", ModulePath()}, false, SIGABRT, ""},
      {"bad close in a library, off", "off", {"module", ModulePath()}, false, 0, "-1 EBADF\n"},
      // Before the program's static constructors have run, the mode is already right.
      {"close while constructing", unset, {"none"}, true, SIGABRT, ""},
      {"close while constructing, off", "off", {"none"}, true, 0, "static -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunProbe(c.mode, c.args, c.static_close);
    if (c.signal != 0) {
      EXPECT_EQ(o.signal, c.signal) << "exit code " << o.exit_code << ", output " << o.output;
    } else {
      EXPECT_EQ(o.signal, 0);
      EXPECT_EQ(o.exit_code, 0);
      EXPECT_EQ(o.output, c.output);
    }
  }
}

// Linux releases the descriptor even when close reports EINTR; closing again could close one
// that another thread has opened since. The failure is returned, once, in every mode.
TEST(SafeClose, InterruptedCloseIsReturnedAndNeverRepeated) {
  for (const char* mode : {"abort", "break", "off"}) {
    SCOPED_TRACE(mode);
    Outcome o = RunProbe(std::string(mode), {"close-eintr"}, false, true);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.output, "-1 EINTR calls 1\n");
  }
}

}  // namespace
