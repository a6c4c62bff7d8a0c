/*
 * Runs RotatingFile against real files in a temporary directory, with an injected clock that
 * stands still so that backup names can be predicted exactly. Tests prepare the directory, write
 * one or more lines, call WaitMill and then compare the directory's content. The wait is needed
 * because deletion and compression happen on another thread.
 */
#include "sentrel/internal/log/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = Clock::from_time_t(1773308628) + std::chrono::milliseconds(123);  // 2026-03-12T09:43:48.123Z
  }

  RotateOptions Opts(int maxSize, int backups, int days) {
    RotateOptions o;
    o.filename = dir_ + "/logs/monitoring.log";
    o.maxSizeMB = maxSize;
    o.maxBackups = backups;
    o.maxAgeDays = days;
    o.compress = true;
    // Reads now_ through the fixture at each call, so the fixture must outlive the RotatingFile.
    o.now = [this] { return now_; };
    return o;
  }
  std::vector<std::string> Names(const std::string& sub = "/logs") {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_ + sub)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay ahead of dir_, which is initialised from it in declaration order.
  testkit::TempDir tmp_{"sentrel-rotate"};
  const std::string dir_ = tmp_.path();
  Clock::time_point now_;
};

TEST_F(RotateTest, BackupNameUsesUTCWithMilliseconds) {
  EXPECT_EQ(RotatingFile::BackupName("/l/monitoring.log", now_), "/l/monitoring-2026-03-12T09-43-48.123.log");
  EXPECT_EQ(RotatingFile::BackupName("monitoring.log", now_), "monitoring-2026-03-12T09-43-48.123.log");
}

TEST_F(RotateTest, RotatesByteExactAndCompresses) {
  RotatingFile f(Opts(1, 10, 30));
  const std::string line(1024, 'a');
  // 1024 lines of 1 KiB fill exactly 1 MiB: no rotation yet.
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(f.Write(line));
  EXPECT_EQ(fs::file_size(dir_ + "/logs/monitoring.log"), 1024u * 1024u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/logs/monitoring.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is exactly full, so these five bytes force the rotation and end up alone in the new
  // file.
  ASSERT_FALSE(f.Write("next\n"));
  f.WaitMill();
  EXPECT_EQ(Names(), (std::vector<std::string>{"monitoring-2026-03-12T09-43-48.123.log.gz", "monitoring.log"}));
  EXPECT_EQ(fs::file_size(dir_ + "/logs/monitoring.log"), 5u);
  // The backup is a whole gzip stream of the rotated megabyte.
  gzFile gz = gzopen((dir_ + "/logs/monitoring-2026-03-12T09-43-48.123.log.gz").c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  long size = 0;
  char buf[65536];
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) size += n;
  int err = Z_OK;
  gzerror(gz, &err);
  // gzread ends the loop both at the end and on an error, so the stream state is needed to tell a
  // whole backup from a damaged one.
  EXPECT_EQ(err, Z_OK);
  EXPECT_EQ(gzclose(gz), Z_OK);
  EXPECT_EQ(size, 1024L * 1024L);
}

TEST_F(RotateTest, OversizedLineIsRefused) {
  RotatingFile f(Opts(1, 10, 30));
  // One byte over 1048576. The refusal comes before the file is opened, so the six bytes of the
  // next write are all it holds.
  EXPECT_TRUE(f.Write(std::string(1024 * 1024 + 1, 'x')));
  EXPECT_FALSE(f.Write("small\n"));
  EXPECT_EQ(fs::file_size(dir_ + "/logs/monitoring.log"), 6u);
}

TEST_F(RotateTest, ExistingFileThatWouldReachTheLimitRotatesFirst) {
  fs::create_directories(dir_ + "/logs");
  // 1048573 bytes plus the three of "abc" make exactly 1 MiB, which is enough to rotate on
  // opening.
  std::ofstream(dir_ + "/logs/monitoring.log") << std::string(1024 * 1024 - 3, 'o');
  ::chmod((dir_ + "/logs/monitoring.log").c_str(), 0640);
  RotatingFile f(Opts(1, 10, 30));
  ASSERT_FALSE(f.Write("abc"));  // existing + line reaches the maximum
  f.WaitMill();
  EXPECT_EQ(Names().size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs/monitoring.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the new file keeps the old one's mode
}

TEST_F(RotateTest, CleanUpKeepsNewestCountAndDropsOld) {
  fs::create_directories(dir_ + "/logs");
  auto touch = [&](const std::string& n) { std::ofstream(dir_ + "/logs/" + n) << "x"; };
  // Twelve rotated files one day apart, some already compressed, plus files that are not ours.
  for (int i = 0; i < 12; ++i) {
    std::string name = RotatingFile::BackupName("monitoring.log", now_ - std::chrono::hours(24) * (i + 1));
    // Days 1, 4, 7 and 10 start out compressed. Day 2 exists in both forms, and if it counted
    // twice, the count limit would drop day 10 as well.
    touch(i % 3 == 0 ? name + ".gz" : name);
  }
  // A file and its compressed form count once.
  touch(RotatingFile::BackupName("monitoring.log", now_ - std::chrono::hours(24) * 2) + ".gz");
  touch("other.log");
  touch("monitoring-garbage.log");
  RotatingFile f(Opts(1, 10, 5));
  // No rotation is needed: opening the file already starts the clean-up.
  ASSERT_FALSE(f.Write("x\n"));
  f.WaitMill();
  auto names = Names();
  // Newest ten kept by count, then the five-day age limit leaves days 1..4 (day 5 is exactly
  // at the cut-off and is kept: only older files go).
  std::vector<std::string> want = {"monitoring-garbage.log", "monitoring.log", "other.log"};
  // Days 11 and 12 go by count and 6 to 10 by age. The five left all end in ".gz", day 2 as a
  // single file.
  for (int i = 0; i < 5; ++i) {
    want.push_back(RotatingFile::BackupName("monitoring.log", now_ - std::chrono::hours(24) * (i + 1)) + ".gz");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(RotateTest, NegativeCountAndAgeKeepEverything) {
  fs::create_directories(dir_ + "/logs");
  for (int i = 0; i < 15; ++i) {
    std::ofstream(dir_ + "/logs/" +
                  RotatingFile::BackupName("monitoring.log", now_ - std::chrono::hours(24 * 100 * (i + 1))))
        << "x";
  }
  RotatingFile f(Opts(1, -1, -1));
  ASSERT_FALSE(f.Write("x\n"));
  f.WaitMill();
  auto names = Names();
  // Fifteen backups plus the active file, which is the one left uncompressed.
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.ends_with(".gz"); }), 15);
}

}  // namespace
}  // namespace sentrel::log
