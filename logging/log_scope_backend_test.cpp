#include "logging/log_scope_backend.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "logging/channel_records.h"
#include "logging/gz_writer.h"
#include "logging/manager.h"
#include "logging/testing/log_files.h"
#include "logging/testing/recording_tracer.h"
#include "logging/thread.h"
#include "logging/txt_writer.h"

namespace Logging {
namespace {

using Testing::Exists;
using Testing::Lines;
using Testing::Log;
using Testing::ReadFile;
using Testing::TempFolder;

class LogScope : public Testing::FileChannelTest {
 protected:
  int Tune(const char* name, std::uint32_t maxSize = 1048576, std::uint32_t maxFiles = 10,
           std::uint32_t compression = LogScopeConfig::GZIP) {
    LogScopeConfig config(name, maxSize, maxFiles, static_cast<enum LogScopeConfig::Compression>(compression), false);
    config.Folder = folder_.Path();
    config.Flags = 0;  // bare lines: the tests match them whole
    return GetLogger().TuneChannel(name, config);
  }
  // The library's self-trace goes to the recorder.
  static int TraceInto(Testing::RecordingTracer& trace) {
    _log_custom_channel_config record{};
    record.Head = {static_cast<std::uint32_t>(sizeof record), CT_CUSTOM, 1, 1, 0, nullptr};
    record.TracerIf = trace.Table();
    return Logging_TuneChannel("logging-trace", &record.Head);
  }
  std::string File(const char* prefix, int n, const char* suffix = ".gz") const {
    return folder_ / (std::string(prefix) + "." + std::to_string(n) + ".log" + suffix);
  }

  TempFolder folder_;
};

TEST_F(LogScope, EightThreadsWriteEveryLineWholeInBoundedMembers) {
  ASSERT_EQ(Tune("main", 1048576, 10), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 25000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        Log("main", 2, "thread %d line %d %s", t, i, "payload-abcdefghijklmnopqrstuvwxyz");
    });
  }
  for (auto& thread : threads) thread.join();
  GetLogger().RemoveChannel("main");

  std::vector<std::set<int>> seen(kThreads);
  std::size_t lineCount = 0;
  std::string zcatText;
  for (int n = 9; n >= 0; --n) {
    const std::string path = File("main", n);
    if (!Exists(path)) continue;
    bool ok = false;
    const auto members = Testing::ReadMembers(ReadFile(path), ok);
    ASSERT_TRUE(ok) << path;
    for (const auto& member : members) {
      const auto* h = reinterpret_cast<const unsigned char*>(member.header.data());
      ASSERT_EQ(member.header.size(), 10u);
      EXPECT_EQ(h[0], 0x1F);
      EXPECT_EQ(h[1], 0x8B);
      EXPECT_EQ(h[2], 0x08);
      EXPECT_EQ(h[3], 0x00);
      EXPECT_EQ(h[4] | h[5] | h[6] | h[7], 0) << "mtime";
      EXPECT_EQ(h[8], 0) << "XFL";
      ASSERT_FALSE(member.text.empty());
      ASSERT_EQ(member.text.back(), '\n');
      // At most 65536 bytes before the member's last event.
      const std::size_t lastStart = member.text.rfind('\n', member.text.size() - 2);
      const std::size_t beforeLast = lastStart == std::string::npos ? 0 : lastStart + 1;
      EXPECT_LT(beforeLast, 65536u);
      for (const auto& line : Lines(member.text)) {
        int who = -1, n = -1;
        ASSERT_TRUE(Testing::ParseNumberedLine(line, "thread", "payload-abcdefghijklmnopqrstuvwxyz", who, n)) << line;
        ASSERT_TRUE(who >= 0 && who < kThreads) << line;
        EXPECT_TRUE(seen[who].insert(n).second) << line;
        ++lineCount;
      }
    }
    zcatText += Testing::Run("zcat '" + path + "'");
    // The same checks by an independent reader: Python's zlib and struct.
    const std::string verdict = Testing::Run(
        "python3 -c '\n"
        "import struct, sys, zlib\n"
        "data = open(sys.argv[1], \"rb\").read()\n"
        "at = bad = members = 0\n"
        "while at < len(data):\n"
        "    magic, method, flags, mtime, xfl = struct.unpack_from(\"<HBBIB\", data, at)\n"
        "    bad += (magic, method, flags, mtime, xfl) != (0x8B1F, 8, 0, 0, 0)\n"
        "    d = zlib.decompressobj(31)\n"
        "    text = d.decompress(data[at:])\n"
        "    last = text.rfind(b\"\\n\", 0, len(text) - 1) + 1\n"
        "    bad += not d.eof or last >= 65536\n"
        "    at = len(data) - len(d.unused_data)\n"
        "    members += 1\n"
        "print(members > 0 and bad == 0)\n"
        "' '" +
        path + "'");
    EXPECT_EQ(verdict, "True\n") << path;
  }
  EXPECT_EQ(lineCount, static_cast<std::size_t>(kThreads * kLines));
  for (const auto& lines : seen) EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(Lines(zcatText).size(), static_cast<std::size_t>(kThreads * kLines));
}

// Lines of every length up to the longest an event makes, from one caller and from several at
// once, each queued into storage of its own caller: every line arrives whole, once and in its
// caller's order, also after an idle tick in which the channel gave its storage back.
TEST_F(LogScope, LinesUpToTheLongestArriveWholeAndInOrder) {
  const std::string filler(LogEvent::kInlineSize, 'x');
  // Message lengths; the last ones are cut to the longest message an event holds.
  const int lengths[] = {0, 1, 40, 8191, 8192, 16000, 16300, static_cast<int>(LogEvent::kInlineSize)};
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    TempFolder folder;
    LogScopeConfig config("sizes", kUnlimited, 10, LogScopeConfig::NONE, false);
    config.Folder = folder.Path();
    config.Flags = 0;
    ASSERT_EQ(GetLogger().TuneChannel("sizes", config), 0);
    constexpr int kLines = 400;
    const auto logAll = [&](int from, int to) {
      std::vector<std::thread> callers;
      for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
          for (int i = from; i < to; ++i) {
            const int length = lengths[(i * 5 + t) % std::size(lengths)];
            Log("sizes", 2, "caller %d line %d %.*s", t, i, length, filler.c_str());
          }
        });
      }
      for (auto& caller : callers) caller.join();
    };
    logAll(0, kLines / 2);
    GetLogger().FlushBuffers();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    logAll(kLines / 2, kLines);
    GetLogger().RemoveChannel("sizes");

    std::vector<int> next(threads, 0);
    int count = 0;
    for (const auto& line : Lines(ReadFile(folder / "sizes.0.log"))) {
      int t = -1, i = -1, used = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "caller %d line %d %n", &t, &i, &used), 2) << count;
      ASSERT_TRUE(t >= 0 && t < threads) << line.substr(0, 40);
      EXPECT_EQ(i, next[t]) << "caller " << t;
      const std::size_t length = static_cast<std::size_t>(lengths[(i * 5 + t) % std::size(lengths)]);
      const std::size_t whole = std::min(static_cast<std::size_t>(used) + length, LogEvent::kMaxPrintf - 1);
      EXPECT_EQ(line.size(), whole) << t << " " << i;
      EXPECT_EQ(line.find_first_not_of('x', static_cast<std::size_t>(used)), std::string::npos) << t << " " << i;
      next[t] = i + 1;
      ++count;
    }
    EXPECT_EQ(count, threads * kLines);
  }
}

TEST_F(LogScope, CriticalEventReturnsOnlyWhenReadable) {
  ASSERT_EQ(Tune("crit"), 0);
  Log("crit", 2, "ordinary line");
  Log("crit", 5, "critical line");
  const std::string text = Testing::Run("zcat '" + File("crit", 0) + "' 2>&1");
  EXPECT_NE(text.find("ordinary line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("critical line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("unexpected end"), std::string::npos) << text;
}

class Repair : public LogScope {
 protected:
  // Writes lines in two members and returns the file's bytes.
  std::string WriteTwoMembers() {
    EXPECT_EQ(Tune("rep"), 0);
    for (int i = 0; i < 50; ++i) Log("rep", 2, "first member %d", i);
    GetLogger().FlushBuffers();
    for (int i = 0; i < 50; ++i) Log("rep", 2, "second member %d", i);
    GetLogger().RemoveChannel("rep");
    return ReadFile(File("rep", 0));
  }
};

TEST_F(Repair, TruncatedLastMemberIsRestoredOnceBetweenMarkers) {
  std::string bytes = WriteTwoMembers();
  bool ok = false;
  auto members = Testing::ReadMembers(bytes, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(members.size(), 2u);
  // A crash in the middle of the second member: its trailer and part of its data are missing.
  Testing::WriteFile(File("rep", 0), bytes.substr(0, bytes.size() - 12));
  ASSERT_EQ(Tune("rep"), 0);
  Log("rep", 2, "after restart");
  GetLogger().RemoveChannel("rep");

  const std::string text = Testing::Unzip(File("rep", 0), ok);
  ASSERT_TRUE(ok);
  auto count = [&](const char* what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(kRestoredBegin), 1u);
  EXPECT_EQ(count(kRestoredEnd), 1u);
  const std::size_t begin = text.find(kRestoredBegin) + std::strlen(kRestoredBegin);
  const std::string restored = text.substr(begin, text.find(kRestoredEnd) - begin);
  EXPECT_EQ(restored.rfind("second member 0\n", 0), 0u) << restored;
  EXPECT_EQ(text.rfind(members[0].text, 0), 0u) << "the valid member stays first";
  EXPECT_NE(text.find("after restart\n"), std::string::npos);
}

// A member cut short by a crash after most of its 64 KiB: the readable text, longer than any
// one line, is queued as one piece and comes back whole.
TEST_F(Repair, ALongCutMemberIsRestoredWhole) {
  ASSERT_EQ(Tune("rep"), 0);
  std::string logged;
  for (int i = 0; i < 600; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "long member line %04d %s\n", i, "with some words that pad it out to a hundred");
    logged += line;
    Log("rep", 2, "%.*s", static_cast<int>(std::strlen(line) - 1), line);
  }
  GetLogger().RemoveChannel("rep");
  const std::string bytes = ReadFile(File("rep", 0));
  bool ok = false;
  ASSERT_EQ(Testing::ReadMembers(bytes, ok).size(), 1u);
  Testing::WriteFile(File("rep", 0), bytes.substr(0, bytes.size() - 12));
  ASSERT_EQ(Tune("rep"), 0);
  GetLogger().RemoveChannel("rep");

  const std::string text = Testing::Unzip(File("rep", 0), ok);
  ASSERT_TRUE(ok);
  const std::size_t begin = text.find(kRestoredBegin);
  const std::size_t end = text.find(kRestoredEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::size_t from = begin + std::strlen(kRestoredBegin);
  const std::string restored = text.substr(from, end - from);
  EXPECT_GT(restored.size(), 2 * LogEvent::kInlineSize);
  EXPECT_EQ(logged.compare(0, restored.size(), restored), 0) << "a part of the logged text from its start";
}

TEST_F(Repair, AlteredChecksumCutsTheMemberWithNothingRestored) {
  std::string bytes = WriteTwoMembers();
  bytes[bytes.size() - 8] ^= 0x5A;  // the CRC-32 of the last member
  Testing::WriteFile(File("rep", 0), bytes);
  ASSERT_EQ(Tune("rep"), 0);
  Log("rep", 2, "after restart");
  GetLogger().RemoveChannel("rep");
  bool ok = false;
  const std::string text = Testing::Unzip(File("rep", 0), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(text.find("restored log"), std::string::npos);
  EXPECT_EQ(text.find("second member"), std::string::npos);
  EXPECT_NE(text.find("first member 49\n"), std::string::npos);
  EXPECT_NE(text.find("after restart\n"), std::string::npos);
}

TEST_F(Repair, TrailingEmptyMembersAreDroppedSilently) {
  std::string bytes = WriteTwoMembers();
  bool ok = false;
  const std::string before = Testing::Unzip(File("rep", 0), ok);
  // Two empty members, as a writer closed right after beginning one leaves them.
  const unsigned char empty[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bytes.append(reinterpret_cast<const char*>(empty), sizeof empty);
  bytes.append(reinterpret_cast<const char*>(empty), sizeof empty);
  Testing::WriteFile(File("rep", 0), bytes);
  ASSERT_EQ(Tune("rep"), 0);
  GetLogger().RemoveChannel("rep");
  const std::string after = Testing::Unzip(File("rep", 0), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(after, before);
}

// A tail without any valid member is not emptied: the file is moved to number 1 whole.
TEST_F(Repair, UnreadableTailMovesTheFileAsideInsteadOfEmptyingIt) {
  const std::string garbage(4000, 'x');
  Testing::WriteFile(File("rep", 0), garbage);
  ASSERT_EQ(Tune("rep"), 0);
  Log("rep", 2, "fresh line");
  GetLogger().RemoveChannel("rep");
  EXPECT_EQ(ReadFile(File("rep", 1)), garbage);
  bool ok = false;
  EXPECT_EQ(Testing::Unzip(File("rep", 0), ok), "fresh line\n");
  EXPECT_TRUE(ok);
}

TEST(TailCheck, CandidateTable) {
  // Tails built from real members: the verdict names the kept end and what is restored.
  auto member = [](const std::string& text) {
    std::string out(compressBound(text.size()) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  const std::string a = member("alpha line\n"), b = member("beta line\n"), empty = member("");
  const struct {
    std::string tail;
    bool found;
    std::size_t keep;
    std::string restored;
  } cases[] = {
      {a + b, true, a.size() + b.size(), ""}, {a + b.substr(0, b.size() - 8), true, a.size(), "beta line\n"},
      {a + empty, true, a.size(), ""},        {empty, false, 0, ""},
      {a + "junk", true, a.size(), ""},
  };
  for (const auto& c : cases) {
    const TailVerdict verdict = VerifyTail(0, reinterpret_cast<const unsigned char*>(c.tail.data()), c.tail.size());
    EXPECT_EQ(verdict.found, c.found);
    EXPECT_EQ(verdict.keepEnd, static_cast<std::int64_t>(c.keep));
    EXPECT_EQ(verdict.restored, c.restored);
  }
}

TEST_F(LogScope, HolesInTheNumberingAreClosedBeforeWriting) {
  for (int n : {0, 1, 4, 7}) Testing::WriteFile(File("holes", n), "file " + std::to_string(n));
  ASSERT_EQ(Tune("holes"), 0);
  GetLogger().RemoveChannel("holes");
  EXPECT_EQ(ReadFile(File("holes", 1)), "file 1");
  EXPECT_EQ(ReadFile(File("holes", 2)), "file 4");
  EXPECT_EQ(ReadFile(File("holes", 3)), "file 7");
  for (int n = 4; n < 10; ++n) EXPECT_FALSE(Exists(File("holes", n))) << n;
}

TEST_F(LogScope, GzipFilesRotateAfterACompletedMember) {
  ASSERT_EQ(Tune("rot", 2000, 3), 0);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 200; ++i) Log("rot", 2, "round %d line %d %08x", round, i, i * 2654435761u);
    GetLogger().FlushBuffers();
  }
  GetLogger().RemoveChannel("rot");
  EXPECT_FALSE(Exists(File("rot", 3)));
  // Oldest first, the kept files hold one unbroken run of lines ending with the last one.
  std::string text;
  for (int n = 2; n >= 0; --n) {
    bool ok = false;
    const std::string part = Testing::Unzip(File("rot", n), ok);
    EXPECT_TRUE(ok) << n;
    if (n > 0) {
      EXPECT_GE(ReadFile(File("rot", n)).size(), 2000u) << n;
    }
    text += part;
  }
  std::string all;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 200; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "round %d line %d %08x\n", round, i, i * 2654435761u);
      all += line;
    }
  }
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(all.substr(all.size() - text.size()), text);
}

TEST_F(LogScope, TextFilesAreCompressedAfterRotation) {
  ASSERT_EQ(Tune("txt", 3000, 3, LogScopeConfig::OLD), 0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) Log("txt", 2, "round %d line %03d ..........", round, i);
    GetLogger().FlushBuffers();
  }
  GetLogger().RemoveChannel("txt");
  GzCompressor::WaitIdleForTesting();
  const std::string live = ReadFile(File("txt", 0, ""));
  EXPECT_NE(live.find("round 2 line 099"), std::string::npos);
  for (int n = 1; n <= 2; ++n) {
    bool ok = false;
    const auto members = Testing::ReadMembers(ReadFile(File("txt", n)), ok);
    EXPECT_TRUE(ok) << n;
    EXPECT_EQ(members.size(), 1u) << n;
    EXPECT_FALSE(Exists(File("txt", n, ".gz.tmp")));
  }
}

TEST_F(LogScope, TextFileRotatesRightAfterReachingItsLimit) {
  ASSERT_EQ(Tune("plain", 100, 3, LogScopeConfig::NONE), 0);
  // Ten lines of 19 bytes each, handed over in one batch: the sixth reaches the limit and stays
  // in the file it ends.
  for (int i = 0; i < 10; ++i) Log("plain", 2, "line %02d ..........", i);
  GetLogger().RemoveChannel("plain");
  EXPECT_FALSE(Exists(File("plain", 2, "")));
  const std::string rotated = ReadFile(File("plain", 1, ""));
  EXPECT_EQ(rotated.size(), 114u);
  EXPECT_EQ(rotated.substr(95), "line 05 ..........\n");
  EXPECT_EQ(ReadFile(File("plain", 0, "")).rfind("line 06", 0), 0u);
}

// A full disk (here a file-size limit, which fails writes the same way) costs the lines written
// meanwhile and nothing before; writing goes on once space returns.
TEST_F(LogScope, FullDiskLosesNoEarlierLineAndRecovers) {
  ASSERT_EQ(Tune("full"), 0);
  for (int i = 0; i < 2000; ++i) Log("full", 2, "before %d %08x", i, i * 2654435761u);
  GetLogger().FlushBuffers();
  const off_t used = static_cast<off_t>(ReadFile(File("full", 0)).size());
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(used + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  for (int i = 0; i < 2000; ++i) Log("full", 2, "while full %d %08x", i, i * 2654435761u);
  GetLogger().FlushBuffers();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  for (int i = 0; i < 10; ++i) Log("full", 2, "after %d", i);
  GetLogger().RemoveChannel("full");
  bool ok = false;
  const std::string text = Testing::Unzip(File("full", 0), ok);
  EXPECT_TRUE(ok);
  for (int i = 0; i < 2000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "before %d %08x\n", i, i * 2654435761u);
    ASSERT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("after 9\n"), std::string::npos);
}

TEST_F(LogScope, RefusedConfigurationsAndFileProperties) {
  EXPECT_EQ(Tune("bad", 0, 10), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(Tune("bad", 100, 0), LOGGING_RC_INVALID_PARAM);
  // A channel left without a writer neither blocks a critical event nor keeps its lines.
  Log("bad", 5, "dropped");
  ASSERT_EQ(Tune("prop"), 0);
  // A running channel refused a configuration without files keeps its own and goes on.
  EXPECT_EQ(Tune("prop", 1048576, 0), LOGGING_RC_INVALID_PARAM);
  Log("prop", 5, "still written");
  bool ok = false;
  EXPECT_EQ(Testing::Unzip(File("prop", 0), ok), "still written\n");
  std::string out;
  EXPECT_EQ(GetLogger().GetProperty("prop", "log-file-3", out), 0);
  EXPECT_EQ(out, File("prop", 3));
  EXPECT_EQ(GetLogger().GetProperty("prop", "currentFile", out), 0);
  EXPECT_EQ(out, File("prop", 0));
  EXPECT_EQ(GetLogger().GetProperty("prop", "maxFiles", out), 0);
  EXPECT_EQ(out, "10");
}

// Runs what would block forever on a thread of its own; a call still blocked after the limit
// ends the program, since that thread could never be joined.
void EndsWithin(std::chrono::seconds limit, const char* what, std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, call] {
    call();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
}

// A system that refuses the management thread: the channel says it could not start, and
// neither a critical event nor a flush waits for the thread that is not there.
TEST_F(LogScope, AChannelWithoutItsManagementThreadRefusesToStartAndNothingWaits) {
  Testing::RecordingTracer trace;
  ASSERT_EQ(TraceInto(trace), 0);
  ASSERT_EQ(Tune("main", 1048576, 10, LogScopeConfig::NONE), 0);
  Log("main", 5, "before");
  RefuseThreadsForTesting(true);
  // The restart of the one running channel (its reconfiguration ends the thread, so the
  // restart needs a new one), then the first start of a new channel.
  EXPECT_EQ(Tune("main", 1048576, 10, LogScopeConfig::NONE), LOGGING_RC_INTERNAL);
  EXPECT_EQ(Tune("fresh"), LOGGING_RC_INTERNAL);
  EndsWithin(std::chrono::seconds(20), "a critical event and a flush", [] {
    Log("main", 5, "dropped");
    GetLogger().FlushBuffers();
  });
  RefuseThreadsForTesting(false);
  for (const char* channel : {"main", "fresh"}) {
    const std::string line = std::string("LogScope(") + channel + "): unable to start the management thread";
    std::size_t seen = 0;
    for (const auto& text : trace.Texts()) seen += text.find(line) != std::string::npos;
    EXPECT_EQ(seen, 1u) << channel;
  }
  // Once the system has threads again the same configuration starts.
  ASSERT_EQ(Tune("main", 1048576, 10, LogScopeConfig::NONE), 0);
  Log("main", 5, "after");
  GetLogger().RemoveAllChannels();
  EXPECT_EQ(ReadFile(File("main", 0, "")), "before\nafter\n");
}

// Under a burst from several threads against a slow writer (compression), callers wait rather
// than queue past the urgent mark, and no line is lost.
TEST_F(LogScope, ABurstQueuesNoMoreThanTheUrgentMarkAndLosesNothing) {
  ASSERT_EQ(Tune("burst", kUnlimited, 2), 0);
  constexpr int kThreads = 4, kLines = 40000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        Log("burst", 2, "thread %d line %d %08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x", t, i, i * 2654435761u,
            i * 40503u, i ^ 0x5bd1e995, i * 97u, i * 2246822519u, i * 3266489917u, i * 668265263u, i * 374761393u,
            i + 17u, i * 31u, i * 131u, i * 1313u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string maxBuffer;
  EXPECT_EQ(GetLogger().GetProperty("burst", "maxBuffer", maxBuffer), 0);
  GetLogger().RemoveChannel("burst");
  EXPECT_LE(std::stoul(maxBuffer), 8388608u + 65536u + 256u);
  bool ok = false;
  const std::string text = Testing::Unzip(File("burst", 0), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Lines(text).size(), static_cast<std::size_t>(kThreads * kLines));
}

// A numbered file last written on another day: the text writer rotates before the day's first
// line, the gzip writer at the first flush of data (the line goes into the old file).
TEST_F(LogScope, OneDayRotationInBothWriters) {
  const std::time_t twoDaysAgo = std::time(nullptr) - 2 * 86400;
  for (const std::uint32_t compression : {std::uint32_t{LogScopeConfig::NONE}, std::uint32_t{LogScopeConfig::GZIP}}) {
    const bool gzip = compression == LogScopeConfig::GZIP;
    SCOPED_TRACE(gzip ? "gzip" : "text");
    const char* suffix = gzip ? ".gz" : "";
    const std::string live = File("day", 0, suffix);
    if (gzip) {
      gzFile out = gzopen(live.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      gzputs(out, "yesterday\n");
      gzclose(out);
    } else {
      Testing::WriteFile(live, "yesterday\n");
    }
    const timeval times[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
    ASSERT_EQ(::utimes(live.c_str(), times), 0);
    LogScopeConfig config("day", kUnlimited, 3, static_cast<enum LogScopeConfig::Compression>(compression), true);
    config.Folder = folder_.Path();
    config.Flags = 0;
    ASSERT_EQ(GetLogger().TuneChannel("day", config), 0);
    Log("day", 2, "today");
    GetLogger().FlushBuffers();
    Log("day", 2, "later today");
    GetLogger().RemoveChannel("day");
    bool ok = true;
    const auto read = [&](int n) {
      return gzip ? Testing::Unzip(File("day", n, suffix), ok) : ReadFile(File("day", n, suffix));
    };
    EXPECT_EQ(read(1), gzip ? "yesterday\ntoday\n" : "yesterday\n");
    EXPECT_EQ(read(0), gzip ? "later today\n" : "today\nlater today\n");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(Exists(File("day", 2, suffix)));
    std::filesystem::remove(File("day", 0, suffix));
    std::filesystem::remove(File("day", 1, suffix));
  }
}

// Two numbered-file channels configured with the same prefix: the later one writes under its
// address and says so in the self-trace.
TEST_F(LogScope, DuplicatePrefixBecomesTheChannelsAddress) {
  Testing::RecordingTracer trace;
  ASSERT_EQ(TraceInto(trace), 0);
  const std::string folder = folder_.Path();
  _log_logscope_config record{};
  record.Head = {static_cast<std::uint32_t>(sizeof record), CT_LOGSCOPE, 1, 2, 0, nullptr};
  record.Folder = folder.c_str();
  record.Prefix = "same";
  record.Extension = "log";
  record.MaxSize = 1048576;
  record.MaxFiles = 10;
  record.Compression = LogScopeConfig::NONE;
  ASSERT_EQ(Logging_TuneChannel("one", &record.Head), 0);
  ASSERT_EQ(Logging_TuneChannel("two", &record.Head), 0);
  std::string prefix;
  ASSERT_EQ(GetLogger().GetProperty("two", "prefix", prefix), 0);
  EXPECT_EQ(prefix.rfind("0x", 0), 0u) << prefix;
  const std::string line = "!!! Two LogScope backends with the same prefix. Using autogenerated prefix: " + prefix;
  bool traced = false;
  for (const auto& text : trace.Texts()) traced = traced || text.find(line) != std::string::npos;
  EXPECT_TRUE(traced);
  Log("one", 2, "from one");
  Log("two", 2, "from two");
  GetLogger().RemoveAllChannels();
  EXPECT_EQ(ReadFile(folder_ / "same.0.log"), "from one\n");
  EXPECT_EQ(ReadFile(folder_ / (prefix + ".0.log")), "from two\n");
}

}  // namespace
}  // namespace Logging
