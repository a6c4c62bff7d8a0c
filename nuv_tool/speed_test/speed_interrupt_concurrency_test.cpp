// Ctrl-C while a speed test runs: the signal reaches the test's own callback on the console
// layer's signal thread, the test stops after the current chunk, its file is removed and the
// next command runs normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "nuv_tool/speed_test/speed_engine.h"
#include "nuv_tool/tool/testing/speed_fixture.h"
#include "repl_ui/cleanup.h"

namespace NuvTesting {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class SpeedInterrupt : public SpeedFixture {
 protected:
  void SetUp() override {
    ReplUi::Cleanup::InitializeSignalHandlers();
    SpeedFixture::SetUp();
  }

  void TearDown() override {
    if (interrupter_.joinable()) interrupter_.join();
    SpeedFixture::TearDown();
  }

  // Raises SIGINT once the storage has seen `count` requests of the operation, then waits for
  // the callbacks to have run.
  void InterruptAfter(const std::string& op, std::uint64_t count) {
    interrupter_ = std::thread([this, op, count] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (storage_.Server().Stats(op).count < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(::getpid(), SIGINT);
      (void)ReplUi::Cleanup::WaitForPendingSignals(std::chrono::seconds(10));
    });
  }

  std::thread interrupter_;
};

TEST_F(SpeedInterrupt, CtrlCDuringTheUploadCancelsRemovesTheFileAndTheNextCommandWorks) {
  // Slow appends keep the upload going long after the first one has arrived.
  storage_.Server().Script("pwrite", {std::chrono::milliseconds(20), 0, false, -1});
  InterruptAfter("pwrite", 1);
  const Thrown thrown = Catch([&] { command_->Execute({"1", "64M"}); });
  interrupter_.join();
  EXPECT_EQ(thrown.code, SpeedTest::kWriteFailed);
  EXPECT_EQ(thrown.text, "Test cancelled by user");
  EXPECT_TRUE(SpeedTest::g_cancelRequested.load());
  EXPECT_LT(storage_.Server().Stats("pwrite").bytesIn, 64 * kMiB);
  EXPECT_TRUE(storage_.AccountEmpty());

  storage_.Server().ClearScripts();
  command_->Execute({"1", "2M"});
  EXPECT_FALSE(SpeedTest::g_cancelRequested.load());
  EXPECT_NE(console_.Out().find("Optimal configuration:"), std::string::npos);
  EXPECT_TRUE(storage_.AccountEmpty());

  EndRun();
  const std::string events = Log("nuv_event_");
  for (const char* line : {"SpeedTest: Ctrl+C received, cancelling...", "SpeedTest: Write cancelled by user",
                           "SpeedTest: Test failed for MaxConnections=1: Test cancelled by user",
                           "Storage speed test failed: Test cancelled by user", "REPL: Speed test completed"}) {
    EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
  }
  EXPECT_NE(Log("nuv_detail_").find("SpeedTestStorageDir: Cleanup successful"), std::string::npos);
}

// Noticed between the capacity check and the measurement: nothing is written and the command
// reports the cancellation as a failed test.
TEST_F(SpeedInterrupt, CtrlCDuringTheCapacityCheckWritesNothing) {
  storage_.Server().Script("space", {std::chrono::milliseconds(400), 0, false, -1});
  InterruptAfter("hello", 1);
  const Thrown thrown = Catch([&] { command_->Execute({"1", "2M"}); });
  interrupter_.join();
  EXPECT_EQ(thrown.code, 140u);
  EXPECT_EQ(thrown.text, "Test cancelled by user");
  EXPECT_NE(console_.Err().find("Speed test failed: Test cancelled by user"), std::string::npos) << console_.Err();
  EXPECT_EQ(storage_.Server().Stats("open").count, 0u);
  EXPECT_TRUE(storage_.AccountEmpty());
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("SpeedTest: Cancelled by user before testing MaxConnections=1"), std::string::npos);
}

// Without a running test the test's callback is gone: the signal is left to whoever else
// listens and the flag stays as the last run left it.
TEST_F(SpeedInterrupt, NoCallbackOutsideARun) {
  command_->Execute({"1", "1M"});
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(ReplUi::Cleanup::WaitForPendingSignals(std::chrono::seconds(10)));
  EXPECT_FALSE(SpeedTest::g_cancelRequested.load());
}

}  // namespace
}  // namespace NuvTesting
