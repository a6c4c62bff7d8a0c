// The backuptest command through the operation against a storage server: the result table, a
// failing commit with its cause, Ctrl+C, and no test archive left on the storage.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <memory>

#include "nuv_tool/backup_test/testing/backup_storage.h"
#include "nuv_tool/tool/backup_test_command.h"
#include "nuv_tool/tool/testing/tool_fixture.h"
#include "repl_ui/cleanup.h"

namespace {

using namespace NuvTesting;

// Gives the command a signed-in session with one data center and the storage server's certificate.
// Execute therefore finds nothing to fetch and goes straight to the backup test.
class BackupPeer : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    storage_ =
        std::make_unique<BackupTesting::BackupStorage>(temp_.Path(), std::vector<std::string>{Certificates().CaFile()});
    SignIn();
    ASSERT_TRUE(session_->IsAuthenticated());
    DataCenterInfo frankfurt;
    frankfurt.id = 1;
    frankfurt.name = U("Frankfurt");
    session_->SetDataCenters({frankfurt});
    session_->AddCertificate(1, storage_->Certificate());
    command_ = std::make_unique<BackupTestCommand>(*session_, *ops_);
  }
  void TearDown() override {
    // The command refers to the fixture's session and operations, so it goes before them; the
    // storage server stays up until the base fixture is done.
    command_.reset();
    ToolFixture::TearDown();
    storage_.reset();
  }

  std::unique_ptr<BackupTesting::BackupStorage> storage_;
  std::unique_ptr<BackupTestCommand> command_;
};

// 64M is 67108864 bytes, which divided by 1048576 gives the 64 MB OK of the status column. The
// words normal and disabled come from settings the command line left alone.
TEST_F(BackupPeer, FourConnectionsReportTheSizeWritten) {
  command_->Execute({"1", "64M", "--connections", "4"});
  const std::string out = console_.Out();
  for (const char* shown : {"Starting backup test for Frankfurt...", "Backup Test Results - Frankfurt", "Compression",
                            "normal", "Dedup", "disabled", "Performance Results:", "Connections", "Backup Speed",
                            "Restore Speed", "Total Time", " Mbps", "64 MB OK", "Backup test completed successfully"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
  }
  EXPECT_TRUE(storage_->StoredFiles().empty());
  EXPECT_NE(Log("nuv_event_").find("BackupTest: Testing with 4 connections only"), std::string::npos);
  EXPECT_NE(Log("nuv_event_").find("REPL: Backup test completed for DC 1"), std::string::npos);
}

// The word frank finds Frankfurt by the start of its name. With no read phase the bytes read stay
// 0, which the table shows as skipped, while the write still counts its 1 MB.
TEST_F(BackupPeer, NoReadShowsSkipped) {
  command_->Execute({"frank", "1M", "--no-read", "--compression", "none"});
  const std::string out = console_.Out();
  EXPECT_NE(out.find("skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("1 MB OK"), std::string::npos) << out;
  EXPECT_NE(out.find("none"), std::string::npos) << out;
  EXPECT_TRUE(storage_->StoredFiles().empty());
}

TEST_F(BackupPeer, FailingCommitGivesItsCodeWithTheCauseChain) {
  testpeers::storage::Rule failing;
  // The first sync on the server fails with 5, and the rule is then used up.
  failing.fail = 5;
  failing.times = 1;
  storage_->storage.server->Script("sync", failing);
  const Thrown thrown = Catch([&] { command_->Execute({"1", "2M"}); });
  // The code is that of the archive call that threw. 140 would mean that the run had returned an
  // unsuccessful result instead.
  EXPECT_EQ(thrown.code, 210u);
  EXPECT_EQ(thrown.text, "Failed to commit archive");
  const std::string events = Log("nuv_event_");
  const size_t failed = events.find("Backup test failed: ");
  ASSERT_NE(failed, std::string::npos) << events;
  // Searching from the failure line onward keeps an earlier mention of the commit from satisfying
  // the check.
  EXPECT_NE(events.find("remote_archive_commit", failed), std::string::npos) << "the cause chain is logged";
  EXPECT_EQ(console_.Out().find("Performance Results:"), std::string::npos) << "no table for a failed run";
  EXPECT_TRUE(storage_->StoredFiles().empty());
}

TEST_F(BackupPeer, CtrlCCancelsTheTestAndTheNextCommandWorks) {
  // A real Ctrl+C a moment into the upload, delivered by the console layer's signal thread.
  ReplUi::Cleanup::InitializeSignalHandlers();
  // Slows the server so that the 1 GiB upload is still under way when the signal arrives.
  storage_->storage.server->SetLatency(std::chrono::milliseconds(20));
  // The timer has the kernel send SIGINT to the process, so the test needs no helper thread that
  // would have to be joined.
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGINT;
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  itimerspec when{};
  // 400 ms from now, and once only, because the interval stays zero.
  when.it_value.tv_nsec = 400 * 1000 * 1000;
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
  const auto started = std::chrono::steady_clock::now();
  const Thrown thrown = Catch([&] { command_->Execute({"1", "1G"}); });
  timer_delete(timer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "not the whole GiB";
  // Cancelled between chunks the test reports itself cancelled; cancelled inside an archive
  // call, that call's error ends it.
  EXPECT_NE(thrown.code, 0u);
  // The text is fixed only for a run that returned its result; an interrupted archive call brings
  // its own code and text.
  if (thrown.code == 140) {
    EXPECT_EQ(thrown.text, "Test cancelled by user");
  }
  EXPECT_NE(Log("nuv_event_").find("BackupTest: Ctrl+C received, cancelling..."), std::string::npos);
  EXPECT_EQ(console_.Out().find("Performance Results:"), std::string::npos);
  EXPECT_TRUE(storage_->StoredFiles().empty());

  // With the delay gone, a second command on the same session must succeed, which shows that the
  // earlier cancel request does not carry over.
  storage_->storage.server->SetLatency(std::chrono::milliseconds(0));
  command_->Execute({"1", "1M"});
  EXPECT_NE(console_.Out().find("1 MB OK"), std::string::npos);
  EXPECT_TRUE(storage_->StoredFiles().empty());
}

}  // namespace
