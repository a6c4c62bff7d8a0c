#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

#include "logging/channel_records.h"
#include "logging/file_backend.h"
#include "logging/file_folder_backend.h"
#include "logging/file_io.h"
#include "logging/log_event.h"
#include "logging/log_scope_backend.h"
#include "logging/manager.h"
#include "logging/shared_file_backend.h"
#include "logging/testing/captured_streams.h"
#include "logging/testing/interrupting_timer.h"
#include "logging/testing/log_files.h"

namespace Logging {
namespace {

using Testing::Exists;
using Testing::Log;
using Testing::ReadFile;
using Testing::TempFolder;

class FileChannels : public Testing::FileChannelTest {
 protected:
  int TuneFile(const char* name, const std::string& file, std::uint32_t maxSize, bool append = true) {
    FileConfig config(file.c_str(), append, maxSize, false);
    config.Flags = 0;
    return GetLogger().TuneChannel(name, config);
  }
  static void SetAge(const std::string& path, double hours) {
    const double when = static_cast<double>(std::time(nullptr)) - hours * 3600.0;
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  TempFolder folder_;
};

TEST_F(FileChannels, PlainFileRotatesAfterTheLineThatCrossesTheLimit) {
  const std::string live = folder_ / "plain.log";
  ASSERT_EQ(TuneFile("plain", live, 40), 0);
  Log("plain", 2, "0123456789012345678");  // 20 bytes
  Log("plain", 2, "abcdefghijklmnopqrs");  // exactly 40: stays
  EXPECT_FALSE(Exists(live + ".bak"));
  Log("plain", 2, "crossing line");
  EXPECT_EQ(ReadFile(live + ".bak"), "0123456789012345678\nabcdefghijklmnopqrs\ncrossing line\n");
  EXPECT_EQ(ReadFile(live), "");
  Log("plain", 2, "next");
  EXPECT_EQ(ReadFile(live), "next\n");
  std::string out;
  EXPECT_EQ(GetLogger().GetProperty("plain", "log-file-1", out), 0);
  EXPECT_EQ(out, live + ".bak");
  EXPECT_EQ(GetLogger().GetProperty("plain", "log-file-2", out), LOGGING_RC_NO_SUCH_PROPERTY);
  EXPECT_EQ(GetLogger().GetProperty("plain", "number-of-logs", out), 0);
  EXPECT_EQ(out, "2");
}

// A thread with a cancellation pending logs a line to a plain file: the write is no cancellation
// point, so the line goes out whole and the channel's lock is let go, and the thread ends at its
// next cancellation point. Cancelled inside the write, it would unwind through the library.
TEST_F(FileChannels, APendingCancellationWaitsUntilTheLineIsWritten) {
  const std::string live = folder_ / "cancel.log";
  ASSERT_EQ(TuneFile("cancel", live, 0xFFFFFFFFu), 0);
  pthread_t thread;
  const auto body = [](void*) -> void* {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    Log("cancel", 2, "line of a cancelled thread");
    pthread_testcancel();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, nullptr, body, nullptr), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(ReadFile(live), "line of a cancelled thread\n");
  Log("cancel", 2, "next");
  EXPECT_EQ(ReadFile(live), "line of a cancelled thread\nnext\n");
}

// The backup name is taken by a folder that cannot be replaced: the rotation fails and the
// live file keeps every line instead of being emptied.
TEST_F(FileChannels, FailedRotationKeepsTheLiveFile) {
  const std::string live = folder_ / "stuck.log";
  ASSERT_EQ(::mkdir((live + ".bak").c_str(), 0700), 0);
  Testing::WriteFile(live + ".bak/keep", "x");
  ASSERT_EQ(TuneFile("stuck", live, 10), 0);
  Log("stuck", 2, "first line past the limit");
  Log("stuck", 2, "second line");
  EXPECT_EQ(ReadFile(live), "first line past the limit\nsecond line\n");
  ASSERT_EQ(::unlink((live + ".bak/keep").c_str()), 0);
  ASSERT_EQ(::rmdir((live + ".bak").c_str()), 0);
  Log("stuck", 2, "third");
  EXPECT_EQ(ReadFile(live + ".bak"), "first line past the limit\nsecond line\nthird\n");
}

TEST_F(FileChannels, LinksInPlaceOfTheFileOrFolderAreReplaced) {
  const std::string target = folder_ / "target.txt";
  Testing::WriteFile(target, "untouched");
  const std::string live = folder_ / "linked.log";
  ASSERT_EQ(::symlink(target.c_str(), live.c_str()), 0);
  ASSERT_EQ(TuneFile("linked", live, 0xFFFFFFFFu), 0);
  Log("linked", 2, "line");
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_EQ(ReadFile(live), "line\n");
  struct stat st;
  ASSERT_EQ(::lstat(live.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  TempFolder elsewhere;
  const std::string dir = folder_ / "dirlink";
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), dir.c_str()), 0);
  ASSERT_EQ(TuneFile("dirlinked", dir + "/in.log", 0xFFFFFFFFu), 0);
  Log("dirlinked", 2, "inside");
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(Exists(elsewhere / "in.log"));
}

TEST_F(FileChannels, SecondHolderOfAFileWritesNothing) {
  const std::string live = folder_ / "held.log";
  ASSERT_EQ(TuneFile("first", live, 0xFFFFFFFFu), 0);
  ASSERT_EQ(TuneFile("second", live, 0xFFFFFFFFu, false), 0);
  Log("first", 2, "from first");
  Log("second", 2, "from second");
  EXPECT_EQ(ReadFile(live), "from first\n");
}

TEST_F(FileChannels, FolderRetentionKeepsTheNewestByCountAndSkipsOtherNames) {
  const struct {
    const char* name;
    double hours;
  } files[] = {{"app-1.log", 50}, {"app-2.log", 40},  {"app-3.log", 30}, {"app-4.log", 20},
               {"app-5.log", 10}, {"app-x.txt", 100}, {"other.log", 100}};
  for (const auto& file : files) {
    Testing::WriteFile(folder_ / file.name, "old");
    SetAge(folder_ / file.name, file.hours);
  }
  FileFolderConfig config(folder_.Path(), "app-", "log", 3, 0xFFFFFFFFu, 0xFFFFFFFFu, 1800000, nullptr);
  ASSERT_EQ(GetLogger().TuneChannel("folder", config), 0);
  std::string count;
  for (int i = 0; i < 2000 && count != "3"; ++i) {
    GetLogger().GetProperty("folder", "count", count);
    if (count != "3") ::usleep(1000);
  }
  GetLogger().RemoveChannel("folder");
  EXPECT_EQ(count, "3");
  for (const char* gone : {"app-1.log", "app-2.log"}) EXPECT_FALSE(Exists(folder_ / gone)) << gone;
  for (const char* kept : {"app-3.log", "app-4.log", "app-5.log", "app-x.txt", "other.log"}) {
    EXPECT_TRUE(Exists(folder_ / kept)) << kept;
  }
}

TEST_F(FileChannels, FolderRetentionByAge) {
  Testing::WriteFile(folder_ / "a.log", "young");
  SetAge(folder_ / "a.log", 167.9);
  Testing::WriteFile(folder_ / "b.log", "old");
  SetAge(folder_ / "b.log", 168.1);
  FileFolderConfig config(folder_.Path(), nullptr, "log", 0xFFFFFFFFu, 168, 0xFFFFFFFFu, 1800000, nullptr);
  ASSERT_EQ(GetLogger().TuneChannel("aged", config), 0);
  for (int i = 0; i < 2000 && Exists(folder_ / "b.log"); ++i) ::usleep(1000);
  GetLogger().RemoveChannel("aged");
  EXPECT_TRUE(Exists(folder_ / "a.log"));
  EXPECT_FALSE(Exists(folder_ / "b.log"));
}

void Deliver(Backend& backend, const char* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogEvent event(channel, 2, nullptr, format, args);
  backend.HandleEvent(event);
  va_end(args);
}

// Fed directly: each event carries its subchannel as its hive.
TEST_F(FileChannels, FolderSubchannelsWriteOneFileEachAndRestartAtTheLimit) {
  FileFolderConfig config(folder_.Path(), "app-", "log", 0xFFFFFFFFu, 0xFFFFFFFFu, 12, 1800000, nullptr);
  config.Flags = 0;
  FileFolderBackend backend("");
  ASSERT_EQ(backend.SetConfig("sub", config), 0);
  std::string name;
  ASSERT_EQ(backend.CreateSubchannel("sub", "alpha", name), 0);
  EXPECT_EQ(name, "sub#alpha");
  Deliver(backend, "sub", "no hive");
  Deliver(backend, "sub#alpha", "first alpha");
  Deliver(backend, "sub#alpha", "second");
  Deliver(backend, "sub#beta", "beta");
  EXPECT_EQ(ReadFile(folder_ / "app-alpha.log"), "second\n");  // "first alpha\n" reached 12
  EXPECT_EQ(ReadFile(folder_ / "app-beta.log"), "beta\n");
  EXPECT_FALSE(Exists(folder_ / "app-.log"));
}

// The whole path a caller takes: the channel from its flat record, events through the flat log
// call and through the tracer table, each reaching the file of its subchannel.
TEST_F(FileChannels, SubchannelEventsFromTheFlatInterfaceAndTheTracerReachTheirFiles) {
  _log_file_folder_channel_config record{};
  record.Head = {sizeof record, 9, 1, 1, 0, nullptr};
  record.MaxSize = record.MaxFiles = record.MaxAge = 0xFFFFFFFFu;
  record.ScanPeriod = 1800000;
  const std::string folder = folder_.Path();
  record.Folder = folder.c_str();
  record.Prefix = "app-";
  record.Extension = "log";
  ASSERT_EQ(Logging_TuneChannel("sub", &record.Head), 0);
  Log("sub#alpha", 2, "alpha %d", 1);
  Log("sub", 2, "no hive");
  _log_tracer_t* tracer = Logging_GetTracer();
  const unsigned short beta[] = {'b', 'e', 't', 'a', 0};
  tracer->Trace(tracer, "sub#beta", 2, 0, 0, beta);
  EXPECT_EQ(ReadFile(folder_ / "app-alpha.log"), "alpha 1\n");
  EXPECT_EQ(ReadFile(folder_ / "app-beta.log"), "beta\n");
  EXPECT_FALSE(Exists(folder_ / "app-.log"));
  std::uint64_t used = 0;
  ASSERT_TRUE(GetLogger().GetUsageCount("sub", used));
  EXPECT_EQ(used, 3u);
}

TEST_F(FileChannels, SharedFileRotatesAndNeverWritesIntoTheBackup) {
  const std::string live = folder_ / "shared.log";
  SharedFileConfig config;
  config.File = live;
  config.MaxSize = 30;
  config.Flags = 0;
  ASSERT_EQ(GetLogger().TuneChannel("shared", config), 0);
  Log("shared", 2, "line one is long enough..");
  Log("shared", 2, "line two");
  EXPECT_EQ(ReadFile(live + ".bak"), "line one is long enough..\nline two\n");
  EXPECT_FALSE(Exists(live));
  Log("shared", 2, "three");
  EXPECT_EQ(ReadFile(live), "three\n");
}

// A live file last written on another day takes today's first line and then becomes the
// backup, in the plain and in the shared file channel alike.
TEST_F(FileChannels, OneDayRotationAfterTheDaysFirstLine) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "plain");
    const std::string live = folder_ / (shared ? "shared-day.log" : "plain-day.log");
    Testing::WriteFile(live, "yesterday\n");
    SetAge(live, 48);
    const char* name = shared ? "shared-day" : "plain-day";
    if (shared) {
      SharedFileConfig config;
      config.File = live;
      config.OneDay = true;
      config.MaxSize = kUnlimited;
      config.Flags = 0;
      ASSERT_EQ(GetLogger().TuneChannel(name, config), 0);
    } else {
      FileConfig config(live.c_str(), true, kUnlimited, true);
      config.Flags = 0;
      ASSERT_EQ(GetLogger().TuneChannel(name, config), 0);
    }
    Log(name, 2, "first today");
    EXPECT_EQ(ReadFile(live + ".bak"), "yesterday\nfirst today\n");
    EXPECT_EQ(ReadFile(live), "");
    Log(name, 2, "second today");
    EXPECT_EQ(ReadFile(live), "second today\n");
    EXPECT_EQ(ReadFile(live + ".bak"), "yesterday\nfirst today\n");
    GetLogger().RemoveChannel(name);
  }
}

// Reading a channel's log back: the plain and text files give their last count + 1 pieces, the
// gzip files their last count lines; a count of 0 or past the lines gives the whole text.
TEST_F(FileChannels, ReadLogOfEveryWriter) {
  const std::string lines = "one\ntwo\nthree\nfour\nfive\n";
  FileBackend plain(folder_.Path());
  FileConfig file("plain.log", true, kUnlimited, false);
  file.Flags = 0;
  ASSERT_EQ(plain.SetConfig("plain", file), 0);
  LogScopeBackend text(folder_.Path());
  LogScopeBackend gzip(folder_.Path());
  LogScopeConfig scope("text", kUnlimited, 3, LogScopeConfig::NONE, false);
  scope.Flags = 0;
  ASSERT_EQ(text.SetConfig("text", scope), 0);
  scope.Prefix = "gzip";
  scope.Compression = LogScopeConfig::GZIP;
  ASSERT_EQ(gzip.SetConfig("gzip", scope), 0);
  for (Backend* backend : {static_cast<Backend*>(&plain), static_cast<Backend*>(&text), static_cast<Backend*>(&gzip)}) {
    for (const char* word : {"one", "two", "three", "four", "five"}) Deliver(*backend, "r", "%s", word);
    backend->FlushBuffers();
  }
  const struct {
    Backend* backend;
    int count;
    const char* expected;
  } cases[] = {
      {&plain, 2, "three\nfour\nfive\n"}, {&plain, 0, lines.c_str()}, {&plain, 9, lines.c_str()},
      {&text, 2, "three\nfour\nfive\n"},  {&text, 4, lines.c_str()},  {&gzip, 2, "four\nfive\n"},
      {&gzip, 5, lines.c_str()},          {&gzip, 0, lines.c_str()},  {&gzip, 9, lines.c_str()},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(c.backend->ReadLog(c.count, out, 0), 0);
    EXPECT_EQ(out, c.expected) << c.count;
  }
  std::string out;
  EXPECT_EQ(plain.ReadLog(0, out, 1), LOGGING_RC_NO_ACCESS) << "no backup yet";
  EXPECT_EQ(gzip.ReadLog(0, out, 1), LOGGING_RC_NO_ACCESS);
  EXPECT_EQ(gzip.GetProperty("readLog", out), 0);
  EXPECT_EQ(out, "5");
  gzip.StopChannel();
  EXPECT_EQ(gzip.ReadLog(0, out, 0), 13) << "no writer";
}

// A file panic channel that cannot take the library's failure reports. Its own failure used to
// be reported through it again, recursing until the stack ran out; now the failure and the report
// it interrupted both reach standard error, and the program goes on.
class PanicFileChannel : public FileChannels {
 protected:
  void TearDown() override {
    // The panic tracer outlives the channel table: a quiet one is put back for the next tests.
    GetLogger().TuneChannel("panic", DebuggerConfig());
    FileChannels::TearDown();
  }
  static int TunePanicFile(const std::string& path) {
    _log_file_channel_config record{};
    record.Head = {static_cast<std::uint32_t>(sizeof record), CT_FILE, 1, 2, kDefaultFlags, nullptr};
    record.Append = 1;
    record.MaxSize = 0xFFFFFFFFu;
    record.File = path.c_str();
    return Logging_TuneChannel("panic", &record.Head);
  }
};

// Holds an exclusive lock on path in a child process until the returned pipe end is closed.
pid_t LockInChild(const std::string& path, int& release) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    char byte = fd != -1 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 'n';
  const bool locked = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  release = hold[1];
  return locked ? child : -1;
}

TEST_F(PanicFileChannel, ItsOwnFailureGoesToStandardErrorOnce) {
  const std::string locked = folder_ / "locked.log";
  int release = -1;
  const pid_t holder = LockInChild(locked, release);
  ASSERT_GT(holder, 0);
  const struct {
    const char* what;
    std::string file;
    std::string failure;
  } cases[] = {
      {"unopenable", folder_ / "missing/panic.log", "FileIo(" + folder_ / "missing/panic.log" + "): open failed"},
      {"write failure", "/dev/full", "FileIo(/dev/full): write() failed"},
      {"locked by another process", locked, "FileIo(" + locked + "): flock(LOCK_EX) failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::CapturedStreams streams;
    ASSERT_EQ(TunePanicFile(c.file), 0);
    // A channel whose file cannot be opened: each attempt is a report for the panic channel.
    const std::string app = folder_ / "gone/app.log";
    ASSERT_EQ(TuneFile("app", app, 0xFFFFFFFFu), 0);
    Log("app", 2, "lost");
    const std::string err = streams.Err();
    const std::string report = "FileIo(" + app + "): open failed";
    // Two reports (configuration and event), each with its panic channel's failure before it.
    std::size_t reports = 0;
    for (std::size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) ++reports;
    EXPECT_EQ(reports, 2u) << err;
    EXPECT_NE(err.find(c.failure), std::string::npos) << err;
    EXPECT_LT(err.find(c.failure), err.find(report)) << err;
    GetLogger().RemoveChannel("app");
  }
  ::close(release);
  int status = 0;
  ::waitpid(holder, &status, 0);
}

TEST(FileIoWrites, WholeBufferDespiteShortAndInterruptedWrites) {
  // A timer signal without SA_RESTART interrupts the writes into a pipe whose reader is slow:
  // they come back short or with EINTR, and every byte must still arrive, in order.
  Testing::InterruptingTimer timer;
  ASSERT_TRUE(timer.Installed());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    Testing::InterruptingTimer::BlockInThisThread();
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.size() % (64 * 4096) == 0) ::usleep(200);
    }
  });
  timer.Start();
  const bool whole = FileIo::WriteAll(fds[1], data.data(), data.size());
  timer.Stop();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(whole);
  EXPECT_GT(timer.Alarms(), 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace Logging
