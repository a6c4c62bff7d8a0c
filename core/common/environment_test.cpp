#include "core/common/environment.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(PosixPath, Joining) {
  struct Case {
    std::string base;
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/lib", "../share//./doc", "/usr/share/doc"},
      {"/usr/lib", "/etc", "/etc"},
      {"/", "..", "/"},
      {"/usr", "..", "/"},
      {"/", "a/b", "/a/b"},
      {"", "a/b", "a/b"},
      {"/x", "", "/x"},
      {"/x", "/", "/"},
      {"/a/b/c", "../../..", "/"},
  };
  for (const Case& c : cases) {
    std::string base = c.base;
    GetPosixPath(base, c.path);
    EXPECT_EQ(base, c.expected) << c.base << " + " << c.path;
    Common::String wide = Common::ToString(c.base);
    GetPosixPath(wide, Common::ToString(c.path).c_str());
    EXPECT_EQ(Common::ToStdString(wide), c.expected);
  }
}

TEST(Environment, VariablesAreReadAsUtf8) {
  ::setenv("CORE_COMMON_TEST_VAR", "caf\xC3\xA9", 1);
  EXPECT_EQ(Common::ToStdString(Common::GetEnvVariable(Common::ToString("CORE_COMMON_TEST_VAR").c_str())),
            "caf\xC3\xA9");
  ::setenv("CORE_COMMON_TEST_VAR", "bad\xFF", 1);
  EXPECT_TRUE(Common::GetEnvVariable(Common::ToString("CORE_COMMON_TEST_VAR").c_str()).empty());
  ::unsetenv("CORE_COMMON_TEST_VAR");
  EXPECT_TRUE(Common::GetEnvVariable(Common::ToString("CORE_COMMON_TEST_VAR").c_str()).empty());
}

TEST(Environment, ExecutablePathSurvivesAChangeOfFolder) {
  const std::string before = DoGetExeFullPath();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0], '/');
  EXPECT_NE(before.find("core_common_test"), std::string::npos);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(DoGetExeFullPath(), before);
  ASSERT_EQ(::chdir(cwd), 0);
}

// Runs the probe program with argv[0] as given, from `folder`, with PATH set to `path`; its
// output, two lines: the image path before and after it changed to "/".
std::string RunProbe(const std::string& argv0, const std::string& folder, const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(folder.c_str()) != 0) ::_exit(3);
    ::setenv("PATH", path.c_str(), 1);
    ::execlp(argv0 == "bare" ? "core_common_image_probe" : IMAGE_PROBE_PROGRAM,
             argv0 == "bare" ? "core_common_image_probe" : argv0.c_str(), nullptr);
    ::_exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// The steps of the program's path: the loader's name for it is completed by the working folder
// it started in when relative (a later change of folder does not move it), and by the running
// program's path when it is a bare name found on the PATH.
TEST(Environment, ExecutablePathFromTheLoaderForEveryWayOfStarting) {
  char* real = ::realpath(IMAGE_PROBE_PROGRAM, nullptr);
  ASSERT_NE(real, nullptr);
  const std::string program = real;
  std::free(real);
  const std::string folder = program.substr(0, program.rfind('/'));
  const std::string name = program.substr(program.rfind('/') + 1);
  const std::string parent = folder.substr(0, folder.rfind('/'));
  const std::string sub = folder.substr(folder.rfind('/') + 1);
  const struct {
    const char* how;
    std::string argv0;
    std::string from;
    std::string expected;  // both lines
  } cases[] = {
      {"absolute", program, "/", program + "\n" + program + "\n"},
      {"relative", "./" + name, folder, program + "\n" + program + "\n"},
      {"relative with ..", "../" + sub + "/./" + name, folder, program + "\n" + program + "\n"},
      {"bare name on the PATH", "bare", "/", program + "\n" + program + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(RunProbe(c.argv0, c.from, folder), c.expected);
  }
}

// Inside a shared library with its own copy of the core library the path is the library's file,
// not the program's: how liblogging.so finds what lies beside it.
TEST(Environment, ExecutablePathInsideASharedLibraryIsTheLibrary) {
  void* library = ::dlopen(IMAGE_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto probe = reinterpret_cast<const char* (*)()>(::dlsym(library, "ImageProbePath"));
  ASSERT_NE(probe, nullptr);
  char* real = ::realpath(IMAGE_PROBE_LIBRARY, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(std::string(probe()), real);
  std::free(real);
  EXPECT_NE(DoGetExeFullPath(), std::string(probe())) << "the program keeps its own";
  ::dlclose(library);
}

}  // namespace
