/*
 * Checks parsing, defaults, file loading, path joining and the bind address check through the
 * public functions of cfg. Most cases are texts given straight to Parse or rows of a table; just
 * the loading test writes a file, in a temporary folder. Failures are matched by the start of
 * their text where the rest depends on the system or repeats the input.
 */
#include "sentrel/internal/cfg/cfg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::cfg {
namespace {

TEST(Config, DefaultsApplyOnlyToZero) {
  auto c = Parse("listen:\n  http: \":8890\"\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Listen.HTTP, ":8890");
  EXPECT_EQ(c->LogRetention.MaxSize, 1);
  EXPECT_EQ(c->LogRetention.OldCount, 10);
  EXPECT_EQ(c->LogRetention.DaysCount, 30);
  EXPECT_EQ(c->ScanRetention, 0);

  // Mixes the cases in one text: 5 and the negatives are kept, the written 0 becomes 30, the
  // unknown map is skipped, and the absent listen section leaves HTTP empty.
  auto d = Parse("logRetention:\n  maxSize: 5\n  oldCount: -1\n  daysCount: 0\nscanRetention: -3\nunknown: {a: 1}\n");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->LogRetention.MaxSize, 5);
  EXPECT_EQ(d->LogRetention.OldCount, -1);
  EXPECT_EQ(d->LogRetention.DaysCount, 30);
  EXPECT_EQ(d->ScanRetention, -3);
  EXPECT_EQ(d->Listen.HTTP, "");
}

TEST(Config, Negatives) {
  const char* bad[] = {
      "",  // no document at all
      "# only a comment\n",
      "scanRetention: many\n",
      "scanRetention: 1.5\n",
      "scanRetention: [1]\n",
      "listen:\n  http: [a]\n",
      "listen: 5\n",
      "listen:\n  http: 8890\n",            // a number is not a text
      "logRetention:\n  maxSize: \"5\"\n",  // a text is not a number
      "listen: {http: \":1\"\n",            // broken syntax
      "- a\n- b\n",
  };
  for (const char* b : bad) {
    auto c = Parse(b);
    // EXPECT rather than ASSERT lets the loop go on, so one run names each text that was wrongly
    // accepted.
    EXPECT_FALSE(c) << "accepted: " << b;
  }
  // This text comes from the check made before yaml-cpp sees the input.
  EXPECT_EQ(Parse("").error().Text(), "EOF");
}

TEST(Config, LoadReadsTheFileAndReportsOpenErrors) {
  testkit::TempDir tmp("sentrel-cfg");
  const std::string& dir = tmp.path();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(dir + "/monitoring.yaml") << "listen:\n  http: 127.0.0.1:0\nscanRetention: 200\n";
  auto c = Load(JoinPath(dir + "//", "monitoring.yaml"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Listen.HTTP, "127.0.0.1:0");
  EXPECT_EQ(c->ScanRetention, 200);
  auto missing = Load(dir + "/nope.yaml");
  ASSERT_FALSE(missing);
  // A result of 0 from rfind with position 0 means "starts with"; what follows the prefix is the
  // system's own error text.
  EXPECT_EQ(missing.error().Text().rfind("open " + dir + "/nope.yaml: ", 0), 0u);
}

TEST(Config, JoinPath) {
  EXPECT_EQ(JoinPath("", "monitoring.yaml"), "monitoring.yaml");
  EXPECT_EQ(JoinPath("/etc//unit/", "monitoring.yaml"), "/etc/unit/monitoring.yaml");
  // The "." is dropped and ".." removes b, leaving a/c before the name.
  EXPECT_EQ(JoinPath("a/./b/../c", "m.log"), "a/c/m.log");
  EXPECT_EQ(JoinPath("/..", "m.log"), "/m.log");
}

TEST(Config, DevSettings) {
  Config c = DevConfig();
  EXPECT_EQ(c.Listen.HTTP, "127.0.0.1:8890");
  EXPECT_EQ(c.LogRetention.MaxSize, 1);
  EXPECT_EQ(c.LogRetention.OldCount, 10);
  EXPECT_EQ(c.LogRetention.DaysCount, 30);
  EXPECT_EQ(c.ScanRetention, 0);
}

// The prefix shows which stage refused the address: the split, the conversion of the port or its
// range. A row that fails at another stage than expected fails the test, even though the address
// was refused.
TEST(BindAddress, Table) {
  struct Case {
    const char* addr;
    const char* errPrefix;  // nullptr: passes
  };
  const Case cases[] = {
      {":8890", nullptr},
      {"[::1]:8890", nullptr},
      {"localhost:0", nullptr},
      {"127.0.0.1:65535", nullptr},
      {"127.0.0.1:+80", "failed to convert listen port to int: "},
      {"127.0.0.1:+0", "failed to convert listen port to int: "},
      {"localhost", "failed to get listen port from address: "},
      {"::1:8890", "failed to get listen port from address: "},
      {"[::1]8890", "failed to get listen port from address: "},
      {"", "failed to get listen port from address: "},
      {"localhost:http", "failed to convert listen port to int: "},
      {"localhost:", "failed to convert listen port to int: "},
      {"localhost:65536", "listen port 65536 out of range"},
      {"localhost:-1", "listen port -1 out of range"},
      {"localhost:99999999999999999999", "failed to convert listen port to int: "},
  };
  for (const auto& c : cases) {
    Err e = ValidateBindAddress(c.addr);
    if (!c.errPrefix) {
      EXPECT_FALSE(e) << c.addr << ": " << e.Text();
    } else {
      // ASSERT leaves the test here, since without an error there is no text to compare.
      ASSERT_TRUE(e) << c.addr;
      EXPECT_EQ(e.Text().rfind(c.errPrefix, 0), 0u) << c.addr << ": " << e.Text();
    }
  }
}

}  // namespace
}  // namespace sentrel::cfg
