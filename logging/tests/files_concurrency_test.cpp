// Callers, the management thread, property readers and reconfiguration of numbered-file and
// file channels at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace Logging
