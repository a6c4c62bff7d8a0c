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
    char tmpl[] = "/tmp/codesign_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ / "bin";
    fs::create_directory(folder_);
    chmod(folder_.c_str(), 0755);
    helper_ = Install("helper");
    OsLog::SetSinkForTesting([this](OsLog::Level, const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    OsLog::SetSinkForTesting({});
    fs::remove_all(root_);
  }
  std::string Install(const std::string& name, mode_t mode = 0755, const fs::path* in = nullptr) {
    fs::path p = (in ? *in : folder_) / name;
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    chmod(p.c_str(), mode);
    return p.string();
  }
  pid_t Start(const std::string& path) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }
  static void Stop(pid_t pid) {
    kill(pid, SIGKILL);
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
  EXPECT_EQ(req->Folder(), fs::canonical(folder_).string());
  fs::path elsewhere = root_;
  fs::create_symlink(Install("outside", 0755, &elsewhere), folder_ / "link-to-outside");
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
  if (geteuid() == 0) {
    std::string foreign = Install("foreign");
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(req->CheckExecutable(foreign));
  }
}

TEST_F(CodeSignInstallFolder, AnExecutableOthersMayChangeTrustsNobody) {
  EXPECT_FALSE(CodeSign::Requirement::FromExecutable(Install("loose", 0777)));
  EXPECT_FALSE(CodeSign::Requirement::FromExecutable((folder_ / "missing").string()));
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
  EXPECT_FALSE(CodeSign::IsClientAllowedToConnect(1, 0));  // init runs from elsewhere
}

}  // namespace
