// Whole backup tests against a storage server: the writer and the readers move the item, the
// figures follow, a failing call names its cause, Ctrl+C cancels, and no archive stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error_text.h"
#include "nuv_tool/backup_test/backup_run.h"
#include "nuv_tool/backup_test/storage_helpers.h"
#include "nuv_tool/backup_test/testing/run_fixture.h"
#include "repl_ui/cleanup.h"

namespace {

using namespace BackupTest;
using BackupTesting::RunFixture;

struct Report {
  std::string phase;
  unsigned connections;
  uint64_t done;
  uint64_t total;
};

Config Small(uint64_t size, unsigned connections) {
  Config config;
  config.totalSize = size;
  config.maxConnections = connections;
  return config;
}

class BackupRun : public RunFixture {
 protected:
  Result Run(const Config& config, ProgressCallback progress = {}) {
    return RunBackupTest(storage_->Certificate(), dataCenter_, session_, config, std::move(progress));
  }
};

TEST_F(BackupRun, WritesAndReadsBackTheItemWithSeveralReaders) {
  const uint64_t size = 3 * 1048576 + 5;  // the last write chunk ends inside a generator output
  std::vector<Report> reports;
  const Result result = Run(Small(size, 3), [&](const char* phase, unsigned n, uint64_t done, uint64_t total) {
    reports.push_back({phase, n, done, total});
  });
  ASSERT_TRUE(result.success) << Common::ToStdString(result.errorMessage);
  ASSERT_EQ(result.connectionResults.size(), 1u);
  const ConnectionTestResult& run = result.connectionResults[0];
  EXPECT_TRUE(run.success);
  EXPECT_EQ(run.maxConnections, 3u);
  EXPECT_EQ(run.bytesWritten, size);
  EXPECT_EQ(run.bytesRead, size);
  EXPECT_EQ(run.totalTimeMs, run.writeTimeMs + run.readTimeMs);
  EXPECT_EQ(run.writeSpeedMbps, ThroughputMbps(size, run.writeTimeMs));

  ASSERT_FALSE(reports.empty());
  size_t writes = 0;
  for (const Report& r : reports) {
    EXPECT_EQ(r.connections, 3u);
    EXPECT_EQ(r.total, size);
    if (r.phase == "write") {
      ++writes;
      EXPECT_EQ(r.done, std::min<uint64_t>(writes * 65536, size));
    }
  }
  EXPECT_EQ(writes, (size + 65535) / 65536);
  EXPECT_EQ(reports.back().phase, "read") << "the read phase reports after the write phase";

  EXPECT_TRUE(storage_->StoredFiles().empty());
  EXPECT_TRUE(Logged("nuv_event_", "BackupTest: Testing with 3 connections only"));
  EXPECT_TRUE(Logged("nuv_detail_", "BackupTest: Starting parallel read test, size=3MB, chunk=1024KB, readers=3"));
  EXPECT_TRUE(Logged("nuv_detail_", "BackupTest: Test archive deleted successfully"));
}

TEST_F(BackupRun, SkippedReadKeptArchiveAndEmptyItem) {
  struct Case {
    uint64_t size;
    bool skipRead;
    bool keepArchive;
    bool archiveLeft;
  } cases[] = {
      {200000, true, false, false},
      {200000, true, true, true},
      {200000, false, true, true},
      // Nothing to write: the empty item is still completed, committed and read back.
      {0, false, false, false},
  };
  for (const Case& c : cases) {
    Config config = Small(c.size, 0);
    config.skipRead = c.skipRead;
    config.keepArchive = c.keepArchive;
    const Result result = Run(config);
    ASSERT_TRUE(result.success) << Common::ToStdString(result.errorMessage);
    ASSERT_EQ(result.connectionResults.size(), 1u);
    const ConnectionTestResult& run = result.connectionResults[0];
    EXPECT_EQ(run.maxConnections, 1u) << "0 means one run with 1 connection";
    EXPECT_EQ(run.bytesWritten, c.size);
    EXPECT_EQ(run.bytesRead, c.skipRead ? 0u : c.size);
    if (c.skipRead) {
      EXPECT_EQ(run.totalTimeMs, run.writeTimeMs);
      EXPECT_EQ(run.readSpeedMbps, 0);
    }
    EXPECT_EQ(storage_->StoredFiles().size(), c.archiveLeft ? 1u : 0u) << c.size << c.skipRead << c.keepArchive;
    if (c.archiveLeft) {
      ar_error error{};
      auto client = CreateStorageClient(storage_->Certificate().certificatePath, storage_->Certificate().storageAddress,
                                        1, session_);
      ArIoDirGuard dir(OpenStorageDirectory(client));
      ASSERT_EQ(remote_archive_delete(dir.Get(), kArchiveName, &error), 0);
    }
  }
  EXPECT_FALSE(Logged("nuv_event_", "connections only"));
}

TEST_F(BackupRun, FailingCommitGivesItsCodeWithTheCauseAndLeavesNothing) {
  testpeers::storage::Rule failing;
  failing.fail = 5;
  failing.times = 1;
  storage_->storage.server->Script("sync", failing);  // the commit is the write phase's one sync
  try {
    (void)Run(Small(300000, 2));
    FAIL() << "the run succeeded";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 210u);
    EXPECT_EQ(Common::ToStdString(error.Text()), "Failed to commit archive");
    EXPECT_FALSE(error.Cause().IsSuccess());
    EXPECT_NE(Common::ToStdString(error).find("remote_archive_commit"), std::string::npos)
        << Common::ToStdString(error);
  }
  EXPECT_TRUE(storage_->StoredFiles().empty()) << "the cleanup guard deleted the archive";
  EXPECT_TRUE(Logged("nuv_event_", "BackupTest: Test failed for MaxConnections=2: "));
  EXPECT_TRUE(Logged("nuv_detail_", "ArchiveCleanupGuard: Archive deleted successfully (attempt 1)"));
}

// The watcher cancels the archive within 50 ms of the Ctrl+C. When the archive's remaining
// calls still succeed the run returns and the test ends as cancelled; when the cancel catches
// a call in flight, that call fails and the run ends with its error (a write-phase code).
TEST_F(BackupRun, CtrlCBetweenChunksEndsTheTestAsCancelled) {
  bool sent = false;
  std::optional<Result> result;
  std::optional<Common::Error> failure;
  try {
    result = Run(Small(8 * 1048576, 1), [&](const char*, unsigned, uint64_t done, uint64_t) {
      if (!sent && done >= 1048576) {
        sent = true;
        ReplUi::Cleanup::InvokeCallbacks(SIGINT);  // as the loop delivers Ctrl+C
      }
    });
  } catch (const Common::Error& error) {
    failure = error;
  }
  EXPECT_TRUE(sent);
  EXPECT_TRUE(Logged("nuv_event_", "BackupTest: Ctrl+C received, cancelling..."));
  EXPECT_TRUE(storage_->StoredFiles().empty());
  if (result) {
    EXPECT_FALSE(result->success);
    EXPECT_EQ(Common::ToStdString(result->errorMessage), "Test cancelled by user");
    ASSERT_EQ(result->connectionResults.size(), 1u);
    EXPECT_LT(result->connectionResults[0].bytesWritten, 8u * 1048576) << "the producer stopped at its next chunk";
    EXPECT_TRUE(Logged("nuv_event_", "BackupTest: Cancelled by user after testing MaxConnections=1"));
  } else {
    ASSERT_TRUE(failure);
    EXPECT_GE(failure->Code(), 207u) << Common::ToStdString(*failure);
    EXPECT_LE(failure->Code(), 210u) << Common::ToStdString(*failure);
    EXPECT_TRUE(Logged("nuv_event_", "BackupTest: Test failed for MaxConnections=1: "));
    EXPECT_FALSE(Logged("nuv_event_", "BackupTest: Cancelled by user"));
  }

  // The test's callback is gone with it: a later Ctrl+C does not touch the flag.
  g_cancelRequested = false;
  ReplUi::Cleanup::InvokeCallbacks(SIGINT);
  EXPECT_FALSE(g_cancelRequested);
}

TEST_F(BackupRun, CtrlCWhileTheStorageIsSlowInterruptsTheArchive) {
  ReplUi::Cleanup::InitializeSignalHandlers();
  storage_->storage.server->SetLatency(std::chrono::milliseconds(100));
  bool sent = false;
  std::chrono::steady_clock::time_point signalled;
  Config config = Small(256 * 1048576, 1);
  config.writeChunkSize = 4096;  // the producer waits on a full queue nearly all the time
  const auto progress = [&](const char*, unsigned, uint64_t done, uint64_t) {
    if (!sent && done >= 1048576) {
      sent = true;
      signalled = std::chrono::steady_clock::now();
      ASSERT_EQ(kill(getpid(), SIGINT), 0);
    }
  };
  std::string outcome;
  try {
    const Result result = Run(config, progress);
    EXPECT_FALSE(result.success);
    outcome = Common::ToStdString(result.errorMessage);
  } catch (const Common::Error& error) {
    outcome = Common::ToStdString(error);
  }
  ASSERT_TRUE(sent);
  // Cancelled within moments, the cleanup guard's first pause included, not after 256 MiB.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(15));
  EXPECT_TRUE(outcome == "Test cancelled by user" || outcome.find("cancel") != std::string::npos) << outcome;
  EXPECT_TRUE(storage_->StoredFiles().empty());
}

}  // namespace
