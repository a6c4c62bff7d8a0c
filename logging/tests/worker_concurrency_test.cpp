// Asynchronous self-trace from many threads through the trace redirector to this process's
// receiver, while other threads re-tune channels and the control socket is served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "logging/commands.h"
#include "logging/manager.h"
#include "logging/testing/recording_tracer.h"
#include "logging/worker.h"

namespace Logging {
namespace {

TEST(WorkerConcurrency, AsyncTraceArrivesWhileChannelsChange) {
  GetLogger().ClearStoppingMarkForTesting();
  std::random_device seed;
  // Gives 33000, 33040 and so on up to 56960. The ranges of 40 ports don't overlap, so two runs at
  // once collide only if they draw the same number.
  const std::uint32_t base = 33000 + (seed() % 600) * 40;
  _log_init_config_t init{};
  init.Listener = 1;
  init.ControlPipe = 1;
  init.MinPort = base;
  init.MaxPort = base + 40;
  const std::uint32_t cookie = GetLogger().InitializeEx(&init, nullptr);
  ASSERT_NE(cookie, 0u);
  ASSERT_NE(ReceiverPort(), 0u);
  Testing::RecordingTracer trace;
  _log_custom_channel_config record{};
  record.Head = {40, CT_CUSTOM, 1, 1, OF_NOLF, nullptr};
  record.TracerIf = trace.Table();
  ASSERT_EQ(Logging_TuneChannel(LoggingTrace, &record.Head), 0);

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop variable changes before the thread may read it.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) GetLogger().LogTraceAsync("async %d %d", t, i);
    });
  }
  // Even turns create channel x and odd turns delete it, so the set of channels keeps changing
  // while the other threads trace.
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) {
      std::string reply;
      HandleCommand(GetLogger(), nullptr, reply, i % 2 == 0 ? "tune x console" : "delete x");
    }
  });
  for (auto& thread : threads) thread.join();
  // UDP on loopback may still drop under load; most must arrive.
  for (int i = 0; i < 400; ++i) {
    std::size_t async = 0;
    // Other trace texts may arrive as well, so only those that start with "async " count.
    for (const auto& text : trace.Texts()) async += text.rfind("async ", 0) == 0;
    // 4 threads with 50 events send 200, and 180 are enough. The wait ends after 400 turns of 5
    // ms, about two seconds.
    if (async >= kThreads * kEach * 9 / 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::size_t async = 0;
  for (const auto& text : trace.Texts()) async += text.rfind("async ", 0) == 0;
  EXPECT_GE(async, static_cast<std::size_t>(kThreads * kEach * 9 / 10));
  GetLogger().Deinitialize(cookie);
  GetLogger().ClearStoppingMarkForTesting();
  // The trace channel was given the table of the local tracer, so it must be gone before the test
  // returns.
  GetLogger().RemoveAllChannels();
}

}  // namespace
}  // namespace Logging
