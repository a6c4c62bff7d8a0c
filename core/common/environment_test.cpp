#include "core/common/environment.h"

#include <gtest/gtest.h>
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

}  // namespace
