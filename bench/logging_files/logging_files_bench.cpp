// One run of the file channels or of spdlog's file loggers: `bench_logging_files CASE THREADS
// LINES FOLDER` writes LINES lines in all from THREADS threads, in the same line layout, and
// prints "seconds cpu-seconds peak-kilobytes" once every line is on disk.
//   plain       our file channel            spdlog-plain  basic_file_sink_mt (spdlog-plain-flushed:
//                                                         the same, writing every line through)
//   scope       numbered text files         spdlog-async  async_logger over basic_file_sink_mt
//   scope-gzip  numbered gzip chunk files
//   write-floor one write(2) per line of a ready line of the same length, nothing formatted
//   format      the same events only formatted, as a channel's caller formats each line, with
//               nothing queued or written: the least the callers' side of a channel costs
//   format-ordered  the same, each line also taking its place in the one order of the lines
//               from a counter all threads share: the least a channel that keeps the order in
//               which its callers' lines arrive costs them
//   format-delivered  the same, each event also delivered by the logging manager to a channel
//               that does nothing with it: the whole callers' side but the queue itself
// One case per process, so that the peak memory is the case's own. `bench_logging_files gzip
// FILE` runs gzip -5 over FILE and prints the same three figures for it; `bench_logging_files
// gzip-members FILE FOLDER` packs FILE as the gzip channel must, at level 5 in members of whole
// lines of 64 KiB of text, each written at once to a file opened for synchronous writes.

#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/channel_config.h"
#include "logging/log_event.h"
#include "logging/logging.h"
#include "logging/manager.h"

namespace {

constexpr const char* kPayload = "with a payload that looks like an ordinary diagnostic message";
// The default line layout of our channels without the thread field, whose number the two
// libraries take from different sources.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S:%e%z %L00000000: %v";
constexpr std::uint32_t kFlags = Logging::kDefaultFlags & ~Logging::OF_TID;

void Log(const char* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(const char* channel, int level, const char* format, ...) {
  _log_line_tag tag;
  Logging_BuildLineTag(&tag, __FILE__, __PRETTY_FUNCTION__, __LINE__);
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, tag, format, args);
  va_end(args);
}

// The formatting a channel's caller does for the line Log() sends: the event built from the
// same call, its whole line put in the caller's own buffer, and nothing else.
std::size_t FormatOnly(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::size_t FormatOnly(int level, const char* format, ...) {
  _log_line_tag tag;
  Logging_BuildLineTag(&tag, __FILE__, __PRETTY_FUNCTION__, __LINE__);
  va_list args;
  va_start(args, format);
  std::size_t length;
  {
    Logging::LogEvent event("bench", level, &tag, format, args);
    thread_local std::vector<char> line;
    length = event.GetOutputBuffer(kFlags, {nullptr, true}, line);
  }
  va_end(args);
  return length;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class Body>
void RunThreads(int threads, long lines, Body body) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([=] {
      for (long i = 0; i < lines / threads; ++i) body(t, i);
    });
  }
  for (auto& thread : pool) thread.join();
}

// The high-water mark of this process's own memory (ru_maxrss would carry the launcher's over
// the exec).
long PeakKilobytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  long peak = 0;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &peak) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return peak;
}

// Runs gzip -5 over file into /dev/null; its time, CPU and peak memory.
int RunGzip(const std::string& file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(file.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execlp("gzip", "gzip", "-5", "-c", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%.4f %.4f %ld\n", seconds, cpu, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The least work the gzip channel's Part leaves: the same text deflated at level 5 into members
// that close once they hold 65536 bytes (the line that crosses stays whole), each member's bytes
// written in one call to a file created with the synchronous-write flag, the text read in blocks
// of the queue's size.
int RunGzipMembers(const std::string& file, const std::string& folder) {
  constexpr std::size_t kMember = 65536;
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int in = ::open(file.c_str(), O_RDONLY);
  const std::string target = folder + "/members.gz";
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC, 0666);
  if (in < 0 || out < 0) return 1;
  z_stream z{};
  if (deflateInit2(&z, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  // The text is taken 8 MiB at a time: as much as the channel's queue may hold before it asks for
  // a write, so that the floor's memory holds what the channel's rules let it hold.
  std::vector<char> block(8 << 20);
  std::string member;
  std::vector<unsigned char> packed(deflateBound(&z, kMember * 2));
  bool failed = false;
  const auto finish = [&] {
    if (member.empty()) return;
    if (packed.size() < deflateBound(&z, member.size())) packed.resize(deflateBound(&z, member.size()));
    z.next_in = reinterpret_cast<Bytef*>(member.data());
    z.avail_in = static_cast<uInt>(member.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) failed = true;
    const std::size_t bytes = packed.size() - z.avail_out;
    if (::write(out, packed.data(), bytes) != static_cast<ssize_t>(bytes)) failed = true;
    deflateReset(&z);
    member.clear();
  };
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n <= 0) break;
    for (const char *at = block.data(), *end = block.data() + n; at < end;) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* stop = newline != nullptr ? newline + 1 : end;
      member.append(at, static_cast<std::size_t>(stop - at));
      at = stop;
      if (newline != nullptr && member.size() >= kMember) finish();
    }
  }
  finish();
  deflateEnd(&z);
  ::close(in);
  ::close(out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f %.4f %ld\n", seconds, CpuSeconds() - cpu0, PeakKilobytes());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "gzip") return RunGzip(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "gzip-members") return RunGzipMembers(argv[2], argv[3]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CASE THREADS LINES FOLDER\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const int threads = std::atoi(argv[2]);
  const long lines = std::atol(argv[3]);
  const std::string folder = argv[4];
  const std::string file = folder + "/" + which + ".log";

  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (which == "plain" || which == "scope" || which == "scope-gzip") {
    _log_init_config_t init{};
    Logging_InitializeEx(&init, nullptr);
    int rc;
    if (which == "plain") {
      Logging::FileConfig config(file.c_str(), false, 0xFFFFFFFFu, false);
      config.Flags = kFlags;
      rc = Logging::GetLogger().TuneChannel("bench", config);
    } else {
      Logging::LogScopeConfig config(which.c_str(), 0xFFFFFFFFu, 10,
                                     which == "scope" ? Logging::LogScopeConfig::NONE : Logging::LogScopeConfig::GZIP,
                                     false);
      config.Folder = folder;
      config.Flags = kFlags;
      rc = Logging::GetLogger().TuneChannel("bench", config);
    }
    if (rc != 0) {
      std::fprintf(stderr, "TuneChannel: %d\n", rc);
      return 1;
    }
    RunThreads(threads, lines, [](int, long i) { Log("bench", 2, "line %ld %s", i, kPayload); });
    // Stopping the channel writes and closes everything queued.
    Logging::GetLogger().RemoveChannel("bench");
  } else if (which == "format" || which == "format-ordered" || which == "format-delivered") {
    _log_init_config_t init{};
    Logging_InitializeEx(&init, nullptr);
    const bool delivered = which == "format-delivered";
    if (delivered) {
      Logging::NullConfig config;
      config.Flags = kFlags;
      const int rc = Logging::GetLogger().TuneChannel("bench", config);
      if (rc != 0) {
        std::fprintf(stderr, "TuneChannel: %d\n", rc);
        return 1;
      }
    }
    std::atomic<std::size_t> bytes{0};
    // On a cache line of its own, as the channel keeps its queue's order word.
    struct alignas(64) Order {
      std::atomic<std::uint64_t> next{0};
    };
    static Order order;
    const bool ordered = which != "format";
    RunThreads(threads, lines, [&](int, long i) {
      if (delivered) Log("bench", 2, "line %ld %s", i, kPayload);
      const std::size_t length = FormatOnly(2, "line %ld %s", i, kPayload);
      if (ordered) order.next.fetch_add(1, std::memory_order_acq_rel);
      if (i == 0) bytes += length;
    });
    if (bytes.load() == 0) {
      std::fprintf(stderr, "nothing formatted\n");
      return 1;
    }
    if (delivered) Logging::GetLogger().RemoveChannel("bench");
  } else if (which == "spdlog-plain") {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_pattern(kPattern);
    RunThreads(threads, lines, [&](int, long i) { logger->info("line {} {}", i, kPayload); });
    logger->flush();
  } else if (which == "spdlog-plain-flushed") {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_pattern(kPattern);
    logger->flush_on(spdlog::level::trace);  // every line written through, as our file channel does
    RunThreads(threads, lines, [&](int, long i) { logger->info("line {} {}", i, kPayload); });
  } else if (which == "write-floor") {
    // What writing every line through costs by itself: one write(2) per line of a ready line as
    // long as the channel's, to a file opened for appending as the channel's is.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::perror(file.c_str());
      return 1;
    }
    char line[256];
    const int length =
        std::snprintf(line, sizeof line, "2026-01-01T00:00:00:000+00:00 I00000000: line %ld %s\n", lines / 2, kPayload);
    std::atomic<bool> failed{false};
    RunThreads(threads, lines, [&](int, long) {
      if (::write(fd, line, static_cast<std::size_t>(length)) != length) failed = true;
    });
    ::close(fd);
    if (failed) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  } else if (which == "spdlog-async") {
    spdlog::init_thread_pool(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern(kPattern);
    RunThreads(threads, lines, [&](int, long i) { logger->info("line {} {}", i, kPayload); });
    logger->flush();
    logger.reset();
    sink.reset();
    spdlog::shutdown();  // joins the worker once its queue is written
  } else {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f %.4f %ld\n", seconds, CpuSeconds() - cpu0, PeakKilobytes());
  return 0;
}
