// Callers, the management thread, property readers and reconfiguration of numbered-file and
// file channels at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "logging/channel_records.h"
#include "logging/manager.h"
#include "logging/testing/log_files.h"
#include "logging/txt_writer.h"

namespace Logging {
namespace {

using Testing::Log;

LogScopeConfig Numbered(const std::string& folder, std::uint32_t compression, std::uint32_t maxSize) {
  LogScopeConfig config("c", maxSize, 4, static_cast<enum LogScopeConfig::Compression>(compression), false);
  config.Folder = folder;
  config.Flags = 0;
  return config;
}

TEST(FileChannelsConcurrently, CallersFlushesPropertiesAndRetuning) {
  for (std::uint32_t compression : {1u, 2u}) {
    Testing::TempFolder folder;
    ASSERT_EQ(GetLogger().TuneChannel("c", Numbered(folder.Path(), compression, 20000)), 0);
    FileConfig file((folder / "plain.log").c_str(), true, 5000, false);
    file.Flags = 0;
    ASSERT_EQ(GetLogger().TuneChannel("p", file), 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 1500; ++i) {
          Log("c", i % 500 == 0 ? 5 : 2, "thread %d line %d", t, i);
          Log("p", 2, "thread %d line %d", t, i);
        }
      });
    }
    std::thread reader([&] {
      std::string out;
      while (!done.load()) {
        GetLogger().GetProperty("c", "queued", out);
        GetLogger().GetProperty("c", "currentFile", out);
        GetLogger().GetProperty("p", "active", out);
        GetLogger().FlushBuffers();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(GetLogger().TuneChannel("c", Numbered(folder.Path(), compression, 30000)), 0);
    for (auto& thread : threads) thread.join();
    done.store(true);
    reader.join();
    GetLogger().RemoveAllChannels();
    GzCompressor::WaitIdleForTesting();
  }
}

// Callers that queue at once, each in a queue part of its own, and wait for room at the cap
// when the queue is full. Lines of many lengths, up to ones near the largest a line may be,
// fill the queue past its cap in a moment: every line still arrives once, whole, and in its own
// caller's order.
TEST(FileChannelsConcurrently, EveryLineOfContendingCallersArrivesOnceWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1200;
  Testing::TempFolder folder;
  ASSERT_EQ(GetLogger().TuneChannel("c", Numbered(folder.Path(), LogScopeConfig::NONE, kUnlimited)), 0);
  const std::string filler(LogEvent::kMaxPrintf, 'x');
  const auto length = [](int t, int i) { return (i * 7919 + t * 104729) % 16 == 0 ? 15000 : (i * 31 + t) % 600; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Log("c", 2, "caller %d line %d %.*s", t, i, length(t, i), filler.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  GetLogger().RemoveChannel("c");
  std::ifstream in(folder / "c.0.log");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "caller %d line %d %n", &t, &i, &used), 2) << lines;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    EXPECT_EQ(i, next[t]) << "caller " << t;
    EXPECT_EQ(line.size() - static_cast<std::size_t>(used), static_cast<std::size_t>(length(t, i))) << t << " " << i;
    next[t] = i + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Callers that log one after the other, each line logged only after the previous one, from
// threads that each queue in a queue part of their own: the file holds the lines in the order
// they were logged, across the queue parts and across the writes that critical lines ask for.
TEST(FileChannelsConcurrently, LinesOfTakingTurnsCallersKeepTheirOrderAcrossThreads) {
  constexpr int kThreads = 6;
  constexpr int kTurns = 6000;
  Testing::TempFolder folder;
  ASSERT_EQ(GetLogger().TuneChannel("c", Numbered(folder.Path(), LogScopeConfig::GZIP, kUnlimited)), 0);
  std::atomic<int> turn{0};
  std::atomic<bool> stalled{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int mine = t; mine < kTurns; mine += kThreads) {
        while (turn.load(std::memory_order_acquire) != mine) {
          if (stalled.load() || std::chrono::steady_clock::now() > deadline) {
            stalled.store(true);
            return;
          }
          std::this_thread::yield();
        }
        Log("c", mine % 1000 == 999 ? 5 : 2, "turn %d thread %d", mine, t);
        turn.store(mine + 1, std::memory_order_release);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(stalled.load());
  GetLogger().RemoveChannel("c");
  bool ok = false;
  const auto lines = Testing::Lines(Testing::Unzip(folder / "c.0.log.gz", ok));
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns));
  for (int n = 0; n < kTurns; ++n) {
    int turnOf = -1, thread = -1;
    ASSERT_EQ(std::sscanf(lines[n].c_str(), "turn %d thread %d", &turnOf, &thread), 2) << lines[n];
    ASSERT_EQ(turnOf, n) << "line " << n;
    EXPECT_EQ(thread, n % kThreads);
  }
}

// Re-tuning a channel in place while its own threads run: the folder channel's retention thread
// lists and removes files by the configured prefix and extension, the numbered-file channel's
// management thread names and rotates files, and the panic channel is written from any thread.
// Each used the configuration while it was being replaced.
class RetunedInPlace : public ::testing::Test {
 protected:
  void TearDown() override {
    GetLogger().TuneChannel("panic", DebuggerConfig());
    GetLogger().RemoveAllChannels();
    GzCompressor::WaitIdleForTesting();
  }
};

int TuneFolder(const std::string& folder, const char* prefix, std::uint32_t maxFiles) {
  _log_file_folder_channel_config record{};
  record.Head = {static_cast<std::uint32_t>(sizeof record), CT_FILEFOLDER, 1, 2, 0, nullptr};
  record.MaxSize = kUnlimited;
  record.MaxFiles = maxFiles;
  record.MaxAge = kUnlimited;
  record.ScanPeriod = 1800000;
  record.Folder = folder.c_str();
  record.File = "live.txt";
  record.Prefix = prefix;
  record.Extension = "log";
  return Logging_TuneChannel("kept", &record.Head);
}

std::size_t CountFiles(const std::string& folder, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Prefixes past the short-string size and of different lengths: each assignment moves the text
// to new storage, under the retention thread that reads it.
constexpr const char* kOldFiles = "archived-session-a-";
constexpr const char* kNoFiles = "archived-session-b-with-a-longer-name-";

TEST_F(RetunedInPlace, FolderChannelWhileItsRetentionPassRuns) {
  Testing::TempFolder folder;
  for (int i = 0; i < 20000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s%05d.log", kOldFiles, i);
    std::ofstream(folder.Path() + name) << 'x';
  }
  std::atomic<bool> done{false};
  std::thread logger([&] {
    for (int i = 0; !done.load(); ++i) Log("kept", 2, "line %d", i);
  });
  for (int round = 0; round < 20; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TuneFolder(folder.Path(), round % 2 == 0 ? kOldFiles : kNoFiles, 19000 - 100 * round), 0);
    // A stop asked for in the middle of a pass ends it soon.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(TuneFolder(folder.Path(), kOldFiles, 100), 0);
  std::string count;
  for (int i = 0; i < 3000 && count != "100"; ++i) {
    GetLogger().GetProperty("kept", "count", count);
    if (count != "100") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done.store(true);
  logger.join();
  GetLogger().RemoveChannel("kept");
  EXPECT_EQ(count, "100");
  EXPECT_EQ(CountFiles(folder.Path(), kOldFiles), 100u);
  EXPECT_FALSE(Testing::ReadFile(folder / "live.txt").empty());
}

int TuneNumbered(const std::string& folder, const char* prefix, const char* extension, std::uint32_t compression) {
  _log_logscope_config record{};
  record.Head = {static_cast<std::uint32_t>(sizeof record), CT_LOGSCOPE, 1, 2, 0, nullptr};
  record.Folder = folder.c_str();
  record.Prefix = prefix;
  record.Extension = extension;
  record.MaxSize = 2048;  // a rotation every few dozen lines
  record.MaxFiles = 4;
  record.Compression = compression;
  return Logging_TuneChannel("turning", &record.Head);
}

TEST_F(RetunedInPlace, NumberedChannelWhileItsManagementThreadRotates) {
  Testing::TempFolder folder;
  ASSERT_EQ(TuneNumbered(folder.Path(), "p", "log", 0), 0);
  // A line queued before a re-tune is written under the names it was queued for.
  Log("turning", 2, "queued for the first names");
  ASSERT_EQ(TuneNumbered(folder.Path(), "q", "txt", 0), 0);
  EXPECT_EQ(Testing::ReadFile(folder / "p.0.log"), "queued for the first names\n");
  EXPECT_FALSE(Testing::Exists(folder / "q.0.txt") && !Testing::ReadFile(folder / "q.0.txt").empty());
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([t, &done] {
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        Log("turning", 2, "thread %d line %d of a channel that keeps rotating", t, i);
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  // Long enough apart for the queue to grow between re-tunes, so that the management thread is
  // rotating through small files when the next one comes.
  for (int round = 0; round < 24; ++round) {
    const bool even = round % 2 == 0;
    ASSERT_EQ(
        TuneNumbered(folder.Path(), even ? "q" : "p", even ? "txt" : "log", static_cast<std::uint32_t>(round % 3)), 0);
    GetLogger().SetProperty("turning", "maxFiles", round % 4 == 0 ? "3" : "4");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  done.store(true);
  for (auto& thread : loggers) thread.join();
  GetLogger().RemoveChannel("turning");
  GzCompressor::WaitIdleForTesting();
  // Every file belongs to one of the two sets and carries a number the limits allow.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    const bool known = name.rfind("p.", 0) == 0 || name.rfind("q.", 0) == 0;
    EXPECT_TRUE(known && name.size() > 3 && name[2] >= '0' && name[2] <= '3' && name[3] == '.') << name;
  }
  EXPECT_GT(CountFiles(folder.Path(), "p."), 0u);
  EXPECT_GT(CountFiles(folder.Path(), "q."), 0u);
}

int TunePanicFile(const std::string& path) {
  _log_file_channel_config record{};
  record.Head = {static_cast<std::uint32_t>(sizeof record), CT_FILE, 1, 2, 0, nullptr};
  record.Append = 1;
  record.MaxSize = kUnlimited;
  record.File = path.c_str();
  return Logging_TuneChannel("panic", &record.Head);
}

std::size_t Occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

TEST_F(RetunedInPlace, PanicFileChannelWhileOtherThreadsReport) {
  Testing::TempFolder folder;
  ASSERT_EQ(TunePanicFile(folder / "one.log"), 0);
  constexpr int kThreads = 3, kReports = 400;
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([t] {
      for (int i = 0; i < kReports; ++i) GetLogger().PanicMessage("report %d/%d", t, i);
    });
  }
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(TunePanicFile(folder / (round % 2 == 0 ? "two.log" : "one.log")), 0);
  }
  for (auto& thread : reporters) thread.join();
  // Every report is in one of the two files, whole.
  const std::string text = Testing::ReadFile(folder / "one.log") + Testing::ReadFile(folder / "two.log");
  EXPECT_EQ(Occurrences(text, "report "), static_cast<std::size_t>(kThreads * kReports));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Occurrences(text, "report " + std::to_string(t) + "/"), static_cast<std::size_t>(kReports));
  }
}

}  // namespace
}  // namespace Logging
