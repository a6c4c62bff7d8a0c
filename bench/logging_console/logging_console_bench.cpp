// A log call that its channel filters out, and a formatted line written to /dev/null, against
// spdlog's level check and basic_file_sink_mt with the same line layout. Standard output is
// /dev/null while the benchmarks run; results go to the --benchmark_out file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "bench/logging_console/interface_floor.h"
#include "logging/channel_records.h"
#include "logging/logging.h"

namespace {

using Entry = void (*)(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);

// A caller's printf-style log function in front of an entry of the flat printf entry's form.
template <Entry To>
void LogVia(const char* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
template <Entry To>
void LogVia(const char* channel, int level, const char* format, ...) {
  _log_line_tag tag;
  Logging_BuildLineTag(&tag, __FILE__, __PRETTY_FUNCTION__, __LINE__);
  va_list args;
  va_start(args, format);
  To(channel, level, tag, format, args);
  va_end(args);
}

// Ours; the same caller side in front of an entry that returns at once (the floor of the
// interface); and in front of the work every delivered line does besides its formatting.
constexpr auto Log = LogVia<Logging_LogWithTag>;
constexpr auto LogToEmpty = LogVia<EmptyLogWithTag>;
constexpr auto LogToDeliveryFloor = LogVia<DeliveryFloorLogWithTag>;

// A ready line as long as ours.
int ReadyLine(char (&line)[128]) {
  return std::snprintf(line, sizeof line, "2026-01-01T00:00:00:000+00:00 %lu I00000000: copied %d files\n",
                       static_cast<unsigned long>(pthread_self()), 1000000);
}

void SetUpOurs() {
  static bool done = false;
  if (done) return;
  done = true;
  _log_init_config_t init{};
  Logging_InitializeEx(&init, nullptr);
  // The default line layout (time stamp with zone, thread, signature), no colours.
  _log_console_channel_config record{};
  record.Head = {32, 2, 1, 2, 0x1000f4, nullptr};
  Logging_TuneChannel("main", &record.Head);
}

std::shared_ptr<spdlog::logger> Peer() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    auto created = std::make_shared<spdlog::logger>("peer", sink);
    created->set_pattern("%Y-%m-%dT%H:%M:%S:%e%z %t %L00000000: %v");
    created->set_level(spdlog::level::info);
    return created;
  }();
  return logger;
}

// The same sink writing every line through at once, as our console channel does.
std::shared_ptr<spdlog::logger> FlushingPeer() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    auto created = std::make_shared<spdlog::logger>("flushing-peer", sink);
    created->set_pattern("%Y-%m-%dT%H:%M:%S:%e%z %t %L00000000: %v");
    created->set_level(spdlog::level::info);
    created->flush_on(spdlog::level::trace);
    return created;
  }();
  return logger;
}

void BM_OursFilteredDebug(benchmark::State& state) {
  SetUpOurs();
  int i = 0;
  for (auto _ : state) Log("main", 1, "copied %d files", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerFilteredDebug(benchmark::State& state) {
  auto logger = Peer();
  int i = 0;
  for (auto _ : state) logger->debug("copied {} files", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_InterfaceFloor(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) LogToEmpty("main", 1, "copied %d files", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_OursFormatted(benchmark::State& state) {
  SetUpOurs();
  int i = 0;
  for (auto _ : state) Log("main", 2, "copied %d files", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerFormatted(benchmark::State& state) {
  auto logger = Peer();
  int i = 0;
  for (auto _ : state) logger->info("copied {} files", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerFormattedFlushed(benchmark::State& state) {
  auto logger = FlushingPeer();
  int i = 0;
  for (auto _ : state) logger->info("copied {} files", ++i);
  state.SetItemsProcessed(state.iterations());
}

// What the console's rule of writing every line through costs by itself: one write(2) per call
// of a ready line as long as ours, without formatting or locking.
void BM_WriteFloor(benchmark::State& state) {
  char line[128];
  const int length = ReadyLine(line);
  for (auto _ : state) {
    if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) != length) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor that the delivery's rules leave: per line, the clock read for the stamp, the channel
// table's read side, the delivery count, the channel's lock, and the line written through under
// the stream's lock with one system call; everything but the formatting and the routing.
void BM_DeliveryFloor(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) LogToDeliveryFloor("main", 2, "copied %d files", ++i);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OursFilteredDebug)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PeerFilteredDebug)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InterfaceFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OursFormatted)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PeerFormatted)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PeerFormattedFlushed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WriteFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DeliveryFloor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  char line[128];
  ReadyLine(line);
  SetDeliveryFloorLine(line);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
