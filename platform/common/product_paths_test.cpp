/*
 * Checks the path helpers, the placeholder formatter and the user agent text. Tests that touch the
 * disk use ScratchHome, which points HOME at a temporary folder and puts it back afterwards. HOME
 * belongs to the whole process, so these tests must not run in parallel threads of one process.
 */
#include "platform/common/product_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

Common::String U(const std::string& s) { return Common::ToString(s); }
std::string N(const Common::String& s) { return Common::ToStdString(s); }

// A scratch folder standing in for the user's home, with HOME pointing at it.
class ScratchHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array.
    char pattern[] = "/tmp/product-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    oldHome_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // A HOME that was unset comes back as empty, which GetHomeDir treats the same way.
    setenv("HOME", oldHome_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::string oldHome_;
};

TEST_F(ScratchHome, LogsPathIsMadeUnderTheHomeAndEndsWithSlash) {
  EXPECT_EQ(N(Ostro::GetProductLogsPath(U("nuv_tool"))), home_ + "/Library/Logs/Zentrik/nuv_tool/");
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/Library/Logs/Zentrik/nuv_tool"));
  EXPECT_EQ(N(Ostro::GetProductLogsPath(U(""))), home_ + "/Library/Logs/Zentrik/");
}

TEST_F(ScratchHome, LogsPathThatCannotBeMadeIsStillComposed) {
  // The temporary stream closes at the end of the statement, leaving a file named Library. Making
  // Library then reports EEXIST, making Logs below it fails, and the composed path is returned.
  std::ofstream(home_ + "/Library") << "a file where a folder should be";
  EXPECT_EQ(N(Ostro::GetProductLogsPath(U("x"))), home_ + "/Library/Logs/Zentrik/x/");
}

TEST_F(ScratchHome, NormalizePathResolvesQuotedPathsAndRefusesMissingFolders) {
  std::filesystem::create_directories(home_ + "/a/b");
  std::ofstream(home_ + "/a/b/f.txt") << "x";
  // The quotes go first, then the folder part "a/./b/../b/" resolves to "a/b" and f.txt is added
  // back.
  EXPECT_EQ(N(Ostro::NormalizePath(U("\"" + home_ + "/a/./b/../b/f.txt\""))), home_ + "/a/b/f.txt");
  EXPECT_EQ(N(Ostro::NormalizePath(U(home_ + "/missing/f.txt"))), "");
  EXPECT_EQ(N(Ostro::NormalizePath(U("\""))), "");
}

TEST(ProductPaths, QuotesAndJoins) {
  struct Case {
    const char* in;
    // Each end is stripped independently, and a quote inside the text stays.
    const char* out;
  } cases[] = {{"\"abc\"", "abc"}, {"\"abc", "abc"}, {"abc\"", "abc"}, {"\"", ""}, {"", ""}, {"a\"b", "a\"b"}};
  for (const Case& c : cases) EXPECT_EQ(N(Ostro::RemoveQuotes(U(c.in))), c.out) << c.in;
  EXPECT_EQ(N(Ostro::BuildPath(U("/a/"), U("b"))), "/a/b");
  EXPECT_EQ(N(Ostro::BuildPath(U("/a"), U("b"))), "/a/b");
  EXPECT_EQ(N(Ostro::BuildPath(U(""), U("b"))), "/b");
}

TEST(ProductPaths, FormatStringPlaceholders) {
  // An index may have leading zeros, so "{01}{1}{0}" with a and b gives "bba". Empty, non-numeric,
  // unclosed and out-of-range placeholders stay as written.
  struct Case {
    const char* pattern;
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {"{0}-{1}", {"a"}, "a-{1}"}, {"{}{0}", {"a"}, "{}a"},
      {"{x}{0}", {"a"}, "{x}a"},   {"{01}{1}{0}", {"a", "b"}, "bba"},
      {"x{0", {"a"}, "x{0"},       {"{99999999999999999999}", {"a"}, "{99999999999999999999}"},
      {"plain", {}, "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ostro::FormatString(c.pattern, c.args), c.out) << c.pattern;
}

TEST(ProductPaths, UserAgentIsFixedPerProcess) {
  const std::string agent = Ostro::GetUserAgentName();
  // The space before the slash comes from an empty second field. The version is spelled out, so
  // this line has to change together with kVersion.
  EXPECT_EQ(agent, "Zentrik Harbrix /30_2_42902 (en_US;)");
  EXPECT_EQ(Ostro::GetUserAgentName(), agent);
}

}  // namespace
