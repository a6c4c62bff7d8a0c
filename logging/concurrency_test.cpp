// Deliveries from many threads while channels are tuned, linked, redirected and removed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/channel_records.h"
#include "logging/manager.h"
#include "logging/testing/captured_streams.h"
#include "logging/testing/interrupting_timer.h"
#include "logging/testing/recording_tracer.h"

namespace Logging {
namespace {

void Log(const char* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, _log_line_tag{__FILE__, __func__, __LINE__}, format, args);
  va_end(args);
}

int TuneCustom(const char* name, Testing::RecordingTracer& tracer, std::uint32_t level) {
  _log_custom_channel_config record{};
  record.Head = {40, CT_CUSTOM, 1, level, kDefaultFlags, "[{target}] "};
  record.TracerIf = tracer.Table();
  return Logging_TuneChannel(name, &record.Head);
}

int TuneNull(const char* name) {
  _log_null_channel_config record{};
  record.Head = {32, CT_NULL, 1, 1, 0, nullptr};
  return Logging_TuneChannel(name, &record.Head);
}

TEST(Concurrency, EightThreadsLogWhileChannelsChange) {
  LoggingManager& manager = GetLogger();
  Testing::RecordingTracer sink;
  Testing::RecordingTracer listener;
  ASSERT_EQ(TuneCustom("sink", sink, 1), 0);
  ASSERT_EQ(TuneCustom("listener", listener, 1), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([t, &stop] {
      const char* channels[] = {"sink", "a", "b", "re:[ab]", nullptr, "listener", "panic", "ghost"};
      int i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Log(channels[(i + t) % 8], 1 + i % 6, "thread %d event %d", t, i);
        ++i;
      }
    });
  }
  std::thread admin([&] {
    for (int round = 0; round < 300; ++round) {
      TuneNull("a");
      TuneCustom("b", sink, 1 + round % 4);
      manager.LinkChannel("listener", "a");
      manager.LinkChannel("re:sink", "b");
      manager.RedirectChannel("a", "b");
      manager.SetLevel("re:.*", 1 + round % 5);
      manager.SetProperty("sink", "user", "1");
      manager.GetAccessMap();
      manager.RedirectChannel("a", NoChannel);
      manager.UnlinkChannel("listener", "a");
      manager.RemoveChannel(round % 2 == 0 ? "a" : "re:[ab]");
      manager.RemoveChannel("b");
      if (round % 50 == 0) manager.SetDefaultChannel("sink");
    }
    stop.store(true);
  });
  admin.join();
  for (auto& thread : loggers) thread.join();
  EXPECT_GT(sink.Count(), 0u);
  EXPECT_GT(listener.Count(), 0u);
  manager.RemoveAllChannels();
  EXPECT_EQ(sink.References(), 1);
  EXPECT_EQ(listener.References(), 1);
}

int TuneConsole(const char* name, const char* prefix) {
  _log_console_channel_config record{};
  record.Head = {static_cast<std::uint32_t>(sizeof record), CT_CONSOLE, 1, 2, OF_SIGNATURE | OF_NOSTDERR, prefix};
  return Logging_TuneChannel(name, &record.Head);
}

// Console lines are formatted before the channel's lock is taken, under the channel table's
// lock alone, while the channel's prefix is replaced: every line comes out whole, with one of
// the two prefixes.
TEST(Concurrency, ConsoleLinesStayWholeWhileTheChannelIsRetuned) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  const char* prefixes[] = {"[a] ", "[a prefix past the short-string size] "};
  Testing::CapturedStreams streams;
  ASSERT_EQ(TuneConsole("con", prefixes[0]), 0);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Log("con", 2, "thread %d line %d", t, i);
    });
  }
  for (int round = 1; round <= 200; ++round) ASSERT_EQ(TuneConsole("con", prefixes[round % 2]), 0);
  for (auto& thread : loggers) thread.join();
  GetLogger().RemoveChannel("con");
  std::istringstream out(streams.Out());
  std::string line;
  int lines = 0;
  while (std::getline(out, line)) {
    const std::string head = "I00000000: ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    const std::string rest = line.substr(head.size());
    int t = -1, i = -1, used = 0;
    bool known = false;
    for (const char* prefix : prefixes) {
      const std::string format = std::string(prefix) + "thread %d line %d%n";
      known |= rest.rfind(prefix, 0) == 0 && std::sscanf(rest.c_str(), format.c_str(), &t, &i, &used) == 2 &&
               static_cast<std::size_t>(used) == rest.size();
    }
    EXPECT_TRUE(known) << line;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Standard output moved onto a pipe for the life of the object; the stream's own buffer is
// flushed on the way in and out.
class StdoutOnPipe {
 public:
  StdoutOnPipe() {
    std::fflush(stdout);
    if (::pipe(fds_) != 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutOnPipe() {
    Restore();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  StdoutOnPipe(const StdoutOnPipe&) = delete;
  StdoutOnPipe& operator=(const StdoutOnPipe&) = delete;

  bool Ready() const { return saved_ >= 0; }
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }
  // Puts standard output back and closes the pipe's writing end: the reader then sees its end.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    saved_ = -1;
  }
  // Reads until size bytes came, the pipe ended, or 10 s passed without a byte.
  std::string Read(std::size_t size) {
    std::string got;
    char buffer[65536];
    while (got.size() < size) {
      pollfd ready{fds_[0], POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fds_[0], buffer, std::min(sizeof buffer, size - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A timer signal without SA_RESTART interrupts the console's writes into a pipe whose reader is
// slow: they come back short or with EINTR, and every line must still arrive whole, in order.
TEST(Concurrency, ConsoleLinesArriveWholeThroughShortAndInterruptedWrites) {
  ASSERT_EQ(TuneConsole("con", nullptr), 0);
  Testing::InterruptingTimer timer;
  ASSERT_TRUE(timer.Installed());
  constexpr int kLines = 400;
  std::vector<std::string> payloads;
  for (char c = 'a'; c <= 'z'; ++c) payloads.emplace_back(12000 + (c - 'a') * 7, c);
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "I00000000: line " + std::to_string(i) + " " + payloads[i % 26] + "\n";
  std::string got;
  {
    StdoutOnPipe out;
    ASSERT_TRUE(out.Ready());
    std::thread reader([&] {
      Testing::InterruptingTimer::BlockInThisThread();
      char buffer[4096];
      for (ssize_t n; (n = ::read(out.ReadEnd(), buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
        if (got.size() % (16 * 4096) < sizeof buffer) ::usleep(200);
      }
    });
    timer.Start();
    for (int i = 0; i < kLines; ++i) Log("con", 2, "line %d %s", i, payloads[static_cast<std::size_t>(i % 26)].c_str());
    timer.Stop();
    out.Restore();
    reader.join();
  }
  GetLogger().RemoveChannel("con");
  EXPECT_GT(timer.Alarms(), 0);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

void* LogOneLineThenTestCancel(void* payload) {
  Log("con", 2, "%s", static_cast<const std::string*>(payload)->c_str());
  pthread_testcancel();
  return nullptr;
}

// The console's write is no cancellation point: a thread cancelled while its line waits for room
// in the pipe writes the whole line, leaves the console free and ends at its next cancellation
// point. Cancelled inside the write, it would unwind through the library with the locks held.
TEST(Concurrency, AThreadCancelledInItsConsoleWriteFinishesTheLineFirst) {
  ASSERT_EQ(TuneConsole("con", nullptr), 0);
  StdoutOnPipe out;
  ASSERT_TRUE(out.Ready());
  const int room = ::fcntl(out.WriteEnd(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  const std::string payload(static_cast<std::size_t>(room) * 3, 'c');
  const std::string line = "I00000000: " + payload + "\n";
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, LogOneLineThenTestCancel, const_cast<std::string*>(&payload)), 0);
  // Until the pipe is full: the thread then waits in its write.
  int queued = 0;
  for (int tries = 0; tries < 10000 && queued < room; ++tries) {
    if (::ioctl(out.ReadEnd(), FIONREAD, &queued) != 0) break;
    if (queued < room) ::usleep(1000);
  }
  ASSERT_EQ(queued, room);
  ASSERT_EQ(pthread_cancel(thread), 0);
  const std::string got = out.Read(line.size());
  void* result = nullptr;
  // Bounded: a thread still stuck in its write fails the test rather than hanging it.
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  ASSERT_EQ(pthread_timedjoin_np(thread, &result, &deadline), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(got.size(), line.size());
  EXPECT_TRUE(got == line);
  Log("con", 2, "after");
  EXPECT_EQ(out.Read(std::strlen("I00000000: after\n")), "I00000000: after\n");
  out.Restore();
  GetLogger().RemoveChannel("con");
}

// What a descriptor's file holds so far.
std::string FileText(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// Threads that find the console's lock taken leave their lines to its holder, which writes them
// with its own. Each call still returns only once its line is in its stream, and every thread's
// information and warning lines reach standard output and standard error whole, once each and in
// the thread's order.
TEST(Concurrency, ConsoleLinesLeftToTheLockHolderAreWrittenBeforeTheirCallsReturn) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  constexpr int kCheckEvery = 250;
  Testing::CapturedStreams streams;
  _log_console_channel_config record{};
  record.Head = {static_cast<std::uint32_t>(sizeof record), CT_CONSOLE, 1, 2, OF_SIGNATURE, nullptr};
  ASSERT_EQ(Logging_TuneChannel("con", &record.Head), 0);
  std::atomic<int> missing{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &missing] {
      for (int i = 0; i < kLines; ++i) {
        const int level = i % 2 == 0 ? 2 : 3;
        Log("con", level, "thread %d line %d", t, i);
        if (i % kCheckEvery == kCheckEvery - 1) {
          const std::string line = "W00000000: thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
          if (FileText(STDERR_FILENO).find(line) == std::string::npos) missing.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : loggers) thread.join();
  GetLogger().RemoveChannel("con");
  EXPECT_EQ(missing.load(), 0);
  const struct {
    std::string text;
    const char* head;
    int first;
  } outputs[] = {{streams.Out(), "I00000000: thread %d line %d%n", 0},
                 {streams.Err(), "W00000000: thread %d line %d%n", 1}};
  for (const auto& output : outputs) {
    std::vector<int> next(kThreads, output.first);
    std::istringstream in(output.text);
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1, used = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), output.head, &t, &i, &used), 2) << line;
      ASSERT_EQ(static_cast<std::size_t>(used), line.size()) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << line;
      next[static_cast<std::size_t>(t)] += 2;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines + output.first) << t;
  }
}

// A thread whose filtered-out calls are answered from its own last-name state sees a level
// change made on another thread in its very next call.
TEST(Concurrency, LevelChangeReachesTheNextCallOfAnotherThread) {
  LoggingManager& manager = GetLogger();
  Testing::RecordingTracer sink;
  ASSERT_EQ(TuneCustom("watched", sink, 4), 0);
  std::atomic<int> step{0};
  std::thread logger([&] {
    for (int i = 0; i < 1000; ++i) Log("watched", 2, "filtered %d", i);
    step.store(1, std::memory_order_release);
    while (step.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    Log("watched", 2, "after the change");
    step.store(3, std::memory_order_release);
    while (step.load(std::memory_order_acquire) != 4) std::this_thread::yield();
    Log("watched", 2, "after the second change");
  });
  while (step.load(std::memory_order_acquire) != 1) std::this_thread::yield();
  EXPECT_EQ(sink.Count(), 0u);
  ASSERT_EQ(manager.SetLevel("watched", 2), 0);
  step.store(2, std::memory_order_release);
  while (step.load(std::memory_order_acquire) != 3) std::this_thread::yield();
  EXPECT_EQ(sink.Count(), 1u);
  ASSERT_EQ(manager.SetLevel("watched", 3), 0);
  step.store(4, std::memory_order_release);
  logger.join();
  EXPECT_EQ(sink.Count(), 1u);
  manager.RemoveChannel("watched");
}

// Lines that pass the level go to a channel that is removed, made again, linked and redirected
// meanwhile: none reaches a channel that is gone, and every call is counted once on the name.
TEST(Concurrency, PassingLinesWhileTheirChannelIsReplaced) {
  LoggingManager& manager = GetLogger();
  Testing::RecordingTracer first;
  Testing::RecordingTracer second;
  Testing::RecordingTracer listener;
  ASSERT_EQ(TuneCustom("moving", first, 1), 0);
  ASSERT_EQ(TuneCustom("moving-listener", listener, 1), 0);
  const auto before = manager.GetAccessMap();
  const std::uint32_t counted = before.count("moving") != 0 ? before.at("moving") : 0;
  constexpr int kThreads = 4;
  constexpr int kEvents = 4000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &running] {
      for (int i = 0; i < kEvents; ++i) Log("moving", 2, "thread %d event %d", t, i);
      running.fetch_sub(1);
    });
  }
  for (int round = 0; round < 2000 && running.load() != 0; ++round) {
    manager.RemoveChannel("moving");
    TuneCustom("moving", round % 2 == 0 ? second : first, 1);
    manager.LinkChannel("moving-listener", "moving");
    manager.UnlinkChannel("moving-listener", "moving");
    manager.RedirectChannel("moving", "moving-listener");
    manager.RedirectChannel("moving", NoChannel);
  }
  for (auto& thread : loggers) thread.join();
  EXPECT_EQ(manager.GetAccessMap().at("moving") - counted, static_cast<std::uint32_t>(kThreads * kEvents));
  EXPECT_LE(first.Count() + second.Count(), static_cast<std::size_t>(kThreads * kEvents));
  manager.RemoveChannel("moving");
  manager.RemoveChannel("moving-listener");
  EXPECT_EQ(first.References(), 1);
  EXPECT_EQ(second.References(), 1);
  EXPECT_EQ(listener.References(), 1);
}

// Logs once more when its thread ends, after the library's own per-thread state is gone.
struct LogsAtThreadExit {
  bool armed = false;
  ~LogsAtThreadExit() {
    if (armed) Log("counted", 1, "thread ends");
  }
};
thread_local LogsAtThreadExit t_atExit;

// More logging threads than the counts have shards of their own, started and ended in waves so
// that shards change hands: every delivery through a name is counted once, filtered or not,
// also from a thread-exit destructor.
TEST(Concurrency, AccessCountsStayExactWhileThreadsComeAndGo) {
  LoggingManager& manager = GetLogger();
  Testing::RecordingTracer sink;
  ASSERT_EQ(TuneCustom("counted", sink, 3), 0);
  const auto before = manager.GetAccessMap();
  const std::uint32_t counted = before.count("counted") != 0 ? before.at("counted") : 0;
  const std::uint32_t ghost = before.count("counted-ghost") != 0 ? before.at("counted-ghost") : 0;
  constexpr int kWaves = 4;
  constexpr int kThreads = 24;
  constexpr int kEvents = 500;
  std::atomic<bool> reader{true};
  std::thread stats([&] {
    while (reader.load()) manager.GetAccessMap();
  });
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([] {
        t_atExit.armed = true;  // made before the library's state, so destroyed after it
        for (int i = 0; i < kEvents; ++i) {
          Log("counted", i % 4 == 0 ? 3 : 1, "event %d", i);  // one in four passes the level
          Log("counted-ghost", 1, "nobody listens");
        }
      });
    }
    for (auto& thread : loggers) thread.join();
  }
  reader.store(false);
  stats.join();
  const auto after = manager.GetAccessMap();
  const std::uint32_t total = kWaves * kThreads * kEvents;
  EXPECT_EQ(after.at("counted") - counted, total + kWaves * kThreads);
  EXPECT_EQ(after.at("counted-ghost") - ghost, total);
  EXPECT_EQ(sink.Count(), total / 4);
  manager.RemoveChannel("counted");
}

}  // namespace
}  // namespace Logging
