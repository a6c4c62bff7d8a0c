/*
 * Checks the rule on peer executables against real files and live processes. The fixture builds a
 * temporary install folder, fills it with copies of sleep in chosen modes, and collects log lines
 * through a sink, so that tests can check both the verdict and the reason logged for it. Some
 * tests ask a Requirement about paths and running copies; another gives SenderCheck a judge that
 * records its calls, to show when a verdict is reused. The tests outside the fixture use the test
 * program itself as the executable that sets the rule.
 */
#include "standin/codesign/codesign.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "standin/oslog/oslog.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// An install folder with one executable in it (a copy of sleep), in a fresh temporary folder.
class CodeSignInstallFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/codesign_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "bin";
    fs::create_directory(folder_);
    // The mode given at creation is cut by the umask: 002 would leave 0775, and FromExecutable
    // would refuse a group-writable folder.
    chmod(folder_.c_str(), 0755);
    helper_ = Install("helper");
    OsLog::SetSinkForTesting([this](OsLog::Level, const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    // The sink holds `this`, so it must go before the fixture does.
    OsLog::SetSinkForTesting({});
    fs::remove_all(root_);
  }
  std::string Install(const std::string& name, mode_t mode = 0755, const fs::path* in = nullptr) {
    fs::path p = (in ? *in : folder_) / name;
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    // Set after the copy, because neither the source's mode nor the umask may decide the bits
    // under test.
    chmod(p.c_str(), mode);
    return p.string();
  }
  pid_t Start(const std::string& path) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    // With glibc this returns once the child has executed the new file, so /proc/PID/exe already
    // names it when a test checks the pid right away.
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }
  static void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    // Reaping matters: a killed but unreaped child keeps its /proc entry, and the tests need a pid
    // that is really gone.
    waitpid(pid, nullptr, 0);
  }
  bool Logged(const std::string& start) const {
    for (const auto& l : lines_)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }

  fs::path root_, folder_;
  std::string helper_;
  std::vector<std::string> lines_;
};

TEST_F(CodeSignInstallFolder, ExecutablesBesideOursWithOurOwnerPassOthersFail) {
  auto req = CodeSign::Requirement::FromExecutable(helper_);
  ASSERT_TRUE(req);
  // FromExecutable resolves links first, so the expected folder has to be resolved as well.
  EXPECT_EQ(req->Folder(), fs::canonical(folder_).string());
  fs::path elsewhere = root_;
  fs::create_symlink(Install("outside", 0755, &elsewhere), folder_ / "link-to-outside");
  // Each refusal has its own cause: 0775 has the group write bit and 0757 that of others,
  // "outside" and the link resolve to another folder, "missing" does not resolve, and the folder
  // is no regular file.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {Install("client"), true},
      {helper_, true},
      {Install("group-writable", 0775), false},
      {Install("other-writable", 0757), false},
      {(root_ / "outside").string(), false},
      {(folder_ / "link-to-outside").string(), false},
      {(folder_ / "missing").string(), false},
      {folder_.string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(req->CheckExecutable(c.path), c.allowed) << c.path;
  EXPECT_TRUE(Logged("Validation succeeded"));
  EXPECT_TRUE(Logged("Validation failed. Attributes: {path = " + (root_ / "outside").string()));
  // Only root can give a file away. Mode and folder still fit here, so the owner alone decides.
  if (geteuid() == 0) {
    std::string foreign = Install("foreign");
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(req->CheckExecutable(foreign));
  }
}

TEST_F(CodeSignInstallFolder, AnExecutableOthersMayChangeTrustsNobody) {
  EXPECT_FALSE(CodeSign::Requirement::FromExecutable(Install("loose", 0777)));
  EXPECT_FALSE(CodeSign::Requirement::FromExecutable((folder_ / "missing").string()));
  // Last, as it spoils the folder for every later check. helper_ keeps its 0755, but whoever can
  // write to the folder could replace it.
  chmod(folder_.c_str(), 0777);
  EXPECT_FALSE(CodeSign::Requirement::FromExecutable(helper_));
}

TEST_F(CodeSignInstallFolder, RunningPeersAreJudgedByTheFileTheyRun) {
  auto req = CodeSign::Requirement::FromExecutable(helper_);
  ASSERT_TRUE(req);
  fs::path elsewhere = root_;
  pid_t inside = Start(Install("client"));
  pid_t outside = Start(Install("copy-outside", 0755, &elsewhere));
  EXPECT_TRUE(req->CheckProcess(inside));
  EXPECT_FALSE(req->CheckProcess(outside));
  EXPECT_TRUE(Logged("Validation failed. Attributes: {path = " + (root_ / "copy-outside").string()));
  Stop(inside);
  Stop(outside);
  // Ended, never existed, or no process at all.
  EXPECT_FALSE(req->CheckProcess(inside));
  // Zero and negative pids are refused before a /proc path is built, so the log names the pid and
  // not a path.
  EXPECT_FALSE(req->CheckProcess(0));
  EXPECT_FALSE(req->CheckProcess(-1));
  EXPECT_TRUE(Logged("Unable to create SecCode with attributes: {pid = 0}"));
}

TEST(CodeSignSelf, TheTestProgramTrustsItselfOnce) {
  // The test program's own build folder is its install folder here.
  const auto& first = CodeSign::SelfRequirement();
  ASSERT_TRUE(first) << "the build folder is writable by group or others";
  EXPECT_EQ(&first, &CodeSign::SelfRequirement());
  EXPECT_TRUE(CodeSign::IsClientAllowedToConnect(getpid(), getuid()));
  // For a non-root test, uid 0 would pass by the root exception, so 4242 forces the check of the
  // executable. For a root test that exception is off, and 0 can be used.
  EXPECT_FALSE(CodeSign::IsClientAllowedToConnect(1, geteuid() == 0 ? 0 : 4242));  // init runs from elsewhere
}

TEST_F(CodeSignInstallFolder, EachSenderIsJudgedOnceAndKeepsItsVerdictAfterItEnds) {
  std::vector<pid_t> judged;
  const pid_t inside = Start(Install("client"));
  // This judge goes by pid and ignores the executable, so only the reuse of verdicts is tested.
  CodeSign::SenderCheck senders([&](pid_t pid, uid_t) {
    judged.push_back(pid);
    return pid == inside;
  });
  fs::path elsewhere = root_;
  const pid_t outside = Start(Install("copy-outside", 0755, &elsewhere));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(senders.Allowed(inside, getuid()));
    EXPECT_FALSE(senders.Allowed(outside, getuid()));
  }
  EXPECT_EQ(judged, (std::vector<pid_t>{inside, outside}));
  // What a sender wrote before it ended is still judged as it was.
  Stop(inside);
  Stop(outside);
  // The pidfd shows that the process ended and /proc has no new holder of the pid, so the stored
  // verdict stands.
  EXPECT_TRUE(senders.Allowed(inside, getuid()));
  EXPECT_FALSE(senders.Allowed(outside, getuid()));
  // A process gone before it was ever judged leaves nothing to judge.
  const pid_t gone = Start(Install("gone"));
  Stop(gone);
  EXPECT_FALSE(senders.Allowed(gone, getuid()));
  EXPECT_FALSE(senders.Allowed(0, getuid()));
  // Neither call above reached the judge: one found no start time, the other stopped at pid 0.
  EXPECT_EQ(judged.size(), 2u);
}

TEST(CodeSignSelf, ARootPeerPassesOnlyWhenWeAreNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // As root, a root process from elsewhere (init) is judged by its executable.
  EXPECT_FALSE(CodeSign::IsClientAllowedToConnect(1, 0));
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, since without root's uid the process could no longer change it.
    if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0) _exit(2);
    // We may not read what it runs, and it may change us at will.
    _exit(CodeSign::IsClientAllowedToConnect(1, 0) && !CodeSign::IsClientAllowedToConnect(1, 4243) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
