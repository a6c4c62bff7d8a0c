// The storage and archive helpers of the backup test against a storage server: the client from
// a certificate file, the archive-I/O directory, opening the test archive, and the guard that
// deletes it.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/common/error_text.h"
#include "nuv_tool/backup_test/storage_helpers.h"
#include "nuv_tool/backup_test/testing/run_fixture.h"
#include "nuv_tool/session/testing/thrown.h"

namespace {

using namespace BackupTest;
using BackupTesting::RunFixture;

using NuvTesting::Catch;
using NuvTesting::Thrown;

class BackupStorageHelpers : public RunFixture {
 protected:
  // A test archive written and closed, so that there is a file to delete.
  ar_io_dir* DirWithArchive(std::shared_ptr<Quarry::Client>& client) {
    // The client goes back through the parameter, so the caller decides how long it lives beside
    // the directory.
    client = CreateStorageClient(storage_->Certificate().certificatePath, storage_->Certificate().storageAddress, 1,
                                 session_);
    ar_io_dir* dir = OpenStorageDirectory(client);
    ArchiveGuard archive = OpenArchive(dir, kArchiveName, AR_IO_MODE_WRITE_CREATE, 2, false);
    // OpenArchive turned auto-commit off, so the commit is made explicitly before the close.
    EXPECT_EQ(remote_archive_commit(archive.Get()), 0);
    // Released here and not at the end of the scope, so that the archive is already closed when
    // the server's files are listed.
    archive.Release();
    EXPECT_EQ(storage_->StoredFiles(), std::vector<std::string>{kArchiveName});
    return dir;
  }
};

// The two files take different branches. The missing one comes back as a returned error, while the
// garbage one makes the load throw: the null-certificate branch has the same text but would carry
// no cause.
TEST_F(BackupStorageHelpers, ClientFailuresCarryTheirCause) {
  const std::string garbage = temp_ / "garbage.pem";
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the file is loaded.
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {
      {temp_ / "missing.pem", "Failed to open certificate file"},
      {garbage, "Failed to load certificate"},
  };
  for (const Case& c : cases) {
    const Thrown thrown = Catch([&] {
      (void)CreateStorageClient(Common::ToString(c.path), storage_->Certificate().storageAddress, 1, session_);
    });
    EXPECT_EQ(thrown.code, 200u) << c.path;
    EXPECT_EQ(thrown.text, c.text);
    EXPECT_NE(thrown.chain.find("\n"), std::string::npos) << "a cause follows: " << thrown.chain;
  }
}

TEST_F(BackupStorageHelpers, ClientGoesToTheAddresssPort) {
  const std::string port = std::to_string(storage_->storage.server->Port());
  // The address's own port reaches the server; a data center on another port is not reached
  // through the default one.
  auto client =
      CreateStorageClient(storage_->Certificate().certificatePath, Common::ToString("127.0.0.1:" + port), 3, session_);
  // Creating the client connects to nothing, so it is this first request that shows the port in
  // the address was used.
  ArIoDirGuard dir(OpenStorageDirectory(client));
  EXPECT_NE(dir.Get(), nullptr);
  // The 30s is the session's read-write time-out in milliseconds divided by 1000.
  EXPECT_TRUE(Logged("nuv_detail_",
                     "BackupTest: Creating client for 127.0.0.1:" + port + " with MaxConnections=3, timeouts=30s"));

  // Without a port the client is made for 44445; nothing is connected before the first call.
  (void)CreateStorageClient(storage_->Certificate().certificatePath, Common::ToString("127.0.0.1"), 1, session_);
  EXPECT_TRUE(Logged("nuv_detail_", "BackupTest: Creating client for 127.0.0.1:44445 with MaxConnections=1"));

  // The certificate has to be a good one, because it is loaded before the address is split. A bad
  // one would end in code 200 and the port would not be looked at.
  const Common::String certificate = storage_->Certificate().certificatePath;
  EXPECT_THROW((void)CreateStorageClient(certificate, Common::ToString("127.0.0.1:abc"), 1, session_),
               std::invalid_argument);
  // A colon with nothing after it is an error, unlike an address without a colon, which gets the
  // default port.
  EXPECT_THROW((void)CreateStorageClient(certificate, Common::ToString("127.0.0.1:"), 1, session_),
               std::invalid_argument);
  // A port of more digits would wrap round into some other port.
  EXPECT_THROW((void)CreateStorageClient(certificate, Common::ToString("127.0.0.1:65536"), 1, session_),
               std::out_of_range);
}

// Nothing has been written in this test, so the reading open finds no archive. The level and
// deduplication arguments have no effect in this mode.
TEST_F(BackupStorageHelpers, OpeningAMissingArchiveForReadingIs203) {
  auto client =
      CreateStorageClient(storage_->Certificate().certificatePath, storage_->Certificate().storageAddress, 1, session_);
  ArIoDirGuard dir(OpenStorageDirectory(client));
  const Thrown thrown = Catch([&] { (void)OpenArchive(dir.Get(), kArchiveName, AR_IO_MODE_READ, 2, false); });
  EXPECT_EQ(thrown.code, 203u);
  EXPECT_EQ(thrown.text, "Failed to open archive");
  EXPECT_NE(thrown.chain.find("remote_archive_open"), std::string::npos) << thrown.chain;
}

// Takes one stored archive past four guards in turn: two that must not act, one whose deletes all
// fail and one that succeeds. The order matters, since the archive has to survive the first three
// to be there for the last.
TEST_F(BackupStorageHelpers, CleanupGuardDeletesRetriesAndGivesUp) {
  std::shared_ptr<Quarry::Client> client;
  ArIoDirGuard dir(DirWithArchive(client));
  {
    // The 1 ms pauses replace the default 7.5 seconds, and three entries still mean three
    // attempts.
    ArchiveCleanupGuard dismissed(dir.Get(), Common::ToString(kArchiveName), {1, 1, 1});
    dismissed.Dismiss();
  }
  { ArchiveCleanupGuard unnamed(dir.Get(), Common::String(), {1, 1, 1}); }
  EXPECT_EQ(storage_->StoredFiles().size(), 1u) << "a dismissed or unnamed guard leaves the archive";
  // An inactive guard returns before its first log line. This has to be checked before the later
  // guards write the same prefix to the log.
  EXPECT_FALSE(Logged("nuv_detail_", "ArchiveCleanupGuard"));

  testpeers::storage::Rule failing;
  failing.fail = 5;
  // While this rule is in place, all three attempts of the next guard are expected to fail.
  storage_->storage.server->Script("delete", failing);
  { ArchiveCleanupGuard guard(dir.Get(), Common::ToString(kArchiveName), {1, 1, 1}); }
  const std::string detail = Log("nuv_detail_");
  EXPECT_NE(detail.find("ArchiveCleanupGuard: Cleaning up archive nuv_backuptest.hbkx due to error/cancellation"),
            std::string::npos);
  for (const char* attempt : {"1", "2", "3"}) {
    // The pattern stops at the minus sign: the result must be negative, but its exact value is
    // left open.
    const size_t at = detail.find(std::string("ArchiveCleanupGuard: Delete attempt ") + attempt + " failed: rc=-");
    ASSERT_NE(at, std::string::npos) << attempt;
    EXPECT_NE(detail.find(", will retry...", at), std::string::npos) << attempt;
  }
  EXPECT_TRUE(Logged("nuv_event_",
                     "ArchiveCleanupGuard: Failed to delete archive after 3 attempts. Archive may need manual cleanup: "
                     "nuv_backuptest.hbkx"));
  // The server's own list confirms that the failed deletes left the archive in place.
  EXPECT_EQ(storage_->StoredFiles().size(), 1u);

  // With the rule gone the first attempt succeeds, and the guard returns without using its other
  // two pauses.
  storage_->storage.server->ClearScripts();
  { ArchiveCleanupGuard guard(dir.Get(), Common::ToString(kArchiveName), {1, 1, 1}); }
  EXPECT_TRUE(Logged("nuv_detail_", "ArchiveCleanupGuard: Archive deleted successfully (attempt 1)"));
  EXPECT_TRUE(storage_->StoredFiles().empty());
}

}  // namespace
