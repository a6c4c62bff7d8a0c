// The speed test against the storage server's peer: the measurement, the capacity check, the
// failures of each phase and the clean-up of the test file.
#include "nuv_tool/speed_test/speed_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/testing/logging_double.h"
#include "nuv_tool/session/testing/thrown.h"
#include "nuv_tool/speed_test/testing/speed_storage.h"

namespace {

using SpeedTesting::SpeedStorage;

constexpr std::uint64_t kMiB = 1 << 20;

// One progress report as the engine made it. The connection count is not kept, because Run checks
// it on arrival.
struct Call {
  std::string operation;
  std::uint64_t done;
  std::uint64_t total;
};

using NuvTesting::Catch;
using NuvTesting::Thrown;

// Looks for a part of a message, so an expected text can stop before a value that varies, such as
// a duration. It searches what was logged since the last Reset, which matters when a test asserts
// that something was not logged.
bool Logged(const std::string& channel, const std::string& text) {
  for (const LoggingDouble::Call& call : LoggingDouble::Calls()) {
    if (call.channel == channel && call.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs the real engine against a storage server of the test's own. Each test gets a new fixture
// object, so scripts, space settings and recorded calls do not leak from one test to the next.
class SpeedTestPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log double is reached through static calls and outlives the fixture, so lines of an
    // earlier test must be dropped here.
    LoggingDouble::Reset();
    dataCenter_.id = 7;
    dataCenter_.name = Common::ToString("Frankfurt");
    // The 100 that the "need at least 100MB" texts and the exact-fit case below rely on.
    config_.minFreeSpaceMb = 100;
    config_.reserved = 500;
  }

  // Adds to calls_ without clearing it, so a test that runs twice sees the reports of both runs
  // together.
  SpeedTest::Result Run(std::uint64_t size) {
    config_.testSize = size;
    return SpeedTest::RunSpeedTest(
        storage_.Certificate(), dataCenter_, session_, config_,
        [this](const std::string& operation, std::uint32_t connections, std::uint64_t done, std::uint64_t total) {
          EXPECT_EQ(connections, 1u);
          calls_.push_back({operation, done, total});
        });
  }

  std::vector<Call> CallsOf(const std::string& operation) const {
    std::vector<Call> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const Call& call) { return call.operation == operation; });
    return out;
  }

  SpeedStorage storage_;
  NuvSession::Session session_;
  DataCenterInfo dataCenter_;
  SpeedTest::Config config_;
  std::vector<Call> calls_;
};

// Default chunks: 256 KiB writes (four for 1 MiB) and 4 MiB reads (one); the file is read back
// whole and removed, and the capacity of the account is reported.
TEST_F(SpeedTestPeer, MeasuresBothDirectionsAndRemovesTheFile) {
  // A capacity of 2^40 bytes with none used; divided by 2^30 this gives the 1024 GB of the log
  // line checked below.
  storage_.Server().SetSpace(std::make_pair(std::uint64_t{1} << 40, std::uint64_t{0}));
  const SpeedTest::Result result = Run(kMiB);
  ASSERT_TRUE(result.success) << Common::ToStdString(result.errorText);
  EXPECT_EQ(result.testSize, kMiB);
  EXPECT_TRUE(result.capacityRead);
  EXPECT_EQ(result.totalBytes, std::uint64_t{1} << 40);
  ASSERT_EQ(result.measurements.size(), 1u);
  const SpeedTest::ConnectionTestResult& m = result.measurements[0];
  EXPECT_TRUE(m.success);
  EXPECT_EQ(m.connections, 1u);
  EXPECT_EQ(m.write.bytes, kMiB);
  EXPECT_EQ(m.read.bytes, kMiB);
  EXPECT_EQ(m.totalMilliseconds, m.write.milliseconds + m.read.milliseconds);

  const std::vector<Call> writes = CallsOf("write");
  ASSERT_EQ(writes.size(), 4u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Reports carry running totals, not chunk sizes: 262144, 524288, 786432 and finally 1048576.
    EXPECT_EQ(writes[i].done, (i + 1) * 256 * 1024);
    EXPECT_EQ(writes[i].total, kMiB);
  }
  const std::vector<Call> reads = CallsOf("read");
  // The read buffer is cut to the 1 MiB expected, so the 4 MiB default still makes one read,
  // logged as size=1MB.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].done, kMiB);
  // The server's own count, so the bytes are known to have arrived and not just to have been
  // reported by the engine.
  EXPECT_GE(storage_.Server().Stats("pwrite").bytesIn, kMiB);
  EXPECT_TRUE(storage_.AccountEmpty());

  EXPECT_TRUE(Logged("nuv-event", "SpeedTest: Starting storage speed test for: Frankfurt (test size: 1 MB)"));
  EXPECT_TRUE(
      Logged("nuv-detail", "SpeedTest: Creating client for 127.0.0.1:" + std::to_string(storage_.Server().Port()) +
                               " with MaxConnections=1, timeouts=30s"));
  EXPECT_TRUE(Logged("nuv-event", "SpeedTest: Storage capacity - Total: 1024 GB, Free: 1024 GB, Available: 1024 GB"));
  EXPECT_TRUE(Logged("nuv-detail", "SpeedTest: Write chunk size=256KB (coroutines=1)"));
  EXPECT_TRUE(Logged("nuv-detail", "SpeedTest: Read chunk size=4MB (coroutines=1)"));
  EXPECT_TRUE(Logged("nuv-detail", "SpeedTest: Read iteration 0: size=1MB, duration="));
  EXPECT_TRUE(Logged("nuv-event", "SpeedTest: Storage speed test completed"));
  // The per-chunk speeds of the detail log are numbers, never a division by zero.
  for (const LoggingDouble::Call& call : LoggingDouble::Calls()) {
    EXPECT_EQ(call.message.find("inf"), std::string::npos) << call.message;
    EXPECT_EQ(call.message.find("nan"), std::string::npos) << call.message;
  }
}

// With size 0 both loops are skipped, so the file is created, flushed, opened and removed without
// a single progress report. The speed is 0 whether or not a millisecond passed, since 0 bytes over
// any time is 0 as well.
TEST_F(SpeedTestPeer, EmptyTestMovesNothingAndShowsNoSpeed) {
  const SpeedTest::Result result = Run(0);
  ASSERT_TRUE(result.success);
  ASSERT_EQ(result.measurements.size(), 1u);
  EXPECT_EQ(result.measurements[0].write.bytes, 0u);
  EXPECT_EQ(result.measurements[0].write.mbps, 0);
  EXPECT_EQ(result.measurements[0].read.mbps, 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(storage_.AccountEmpty());
}

// The space check, including an account over its capacity: its negative amount available must
// not pass as a huge unsigned one.
TEST_F(SpeedTestPeer, TooLittleSpaceFailsBeforeAnythingIsWritten) {
  struct Case {
    std::uint64_t capacity, used;
    std::string text;
  };
  // 200 less 101 leaves 99 MiB, one short of the minimum. 100 less 101 leaves -1 MiB, which as an
  // unsigned number would look like plenty.
  for (const Case& c : {Case{200 * kMiB, 101 * kMiB, "(need at least 100MB, have 99MB)"},
                        Case{100 * kMiB, 101 * kMiB, "(need at least 100MB, have -1MB)"}}) {
    storage_.Server().SetSpace(std::make_pair(c.capacity, c.used));
    const Thrown thrown = Catch([&] { (void)Run(kMiB); });
    EXPECT_EQ(thrown.code, SpeedTest::kNoSpace);
    EXPECT_EQ(thrown.text, "Insufficient storage space for speed test " + c.text);
  }
  // Counted over both cases. The check comes before Measure, which also explains why no "Test
  // failed" line is expected.
  EXPECT_EQ(storage_.Server().Stats("pwrite").count, 0u);
  EXPECT_FALSE(Logged("nuv-event", "Test failed"));
}

TEST_F(SpeedTestPeer, EnoughSpaceAndUnreadableSpaceBothRun) {
  // Leaves exactly 100 MiB, the smallest amount that passes, because the engine refuses only less
  // than the minimum.
  storage_.Server().SetSpace(std::make_pair(200 * kMiB, 100 * kMiB));
  EXPECT_TRUE(Run(kMiB).success);
  storage_.Server().Script("space", {std::chrono::milliseconds(0), 5, false, -1});
  const SpeedTest::Result unread = Run(kMiB);
  EXPECT_TRUE(unread.success);
  // Tells an unread capacity from a full account, as the amount available is 0 in both.
  EXPECT_FALSE(unread.capacityRead);
  EXPECT_EQ(unread.availableBytes, 0u);
  EXPECT_TRUE(Logged("nuv-detail", "SpeedTest: Capacity check warning - "));
}

// Each phase's failure carries the storage's own error as its cause; the guard removes what
// was written.
TEST_F(SpeedTestPeer, FailedPhasesGiveTheirCodesAndLeaveNothingBehind) {
  struct Case {
    const char* op;
    std::uint32_t features;  // 0: plain appends, so that a failed write shows at that write
    unsigned code;
    const char* text;
  };
  for (const Case& c : {Case{"open", 1, SpeedTest::kCreateFailed, "Cannot create test file"},
                        Case{"pwrite", 0, SpeedTest::kWriteFailed, "Write operation failed"},
                        Case{"sync", 1, SpeedTest::kFlushFailed, "Flush operation failed"},
                        Case{"pread", 1, SpeedTest::kReadFailed, "Read operation failed"}}) {
    // Log, scripts and features are set anew for each case; otherwise a line or a failure left
    // from the previous one could satisfy or spoil the checks.
    LoggingDouble::Reset();
    storage_.Server().ClearScripts();
    storage_.Server().SetFeatures(c.features);
    storage_.Server().Script(c.op, {std::chrono::milliseconds(0), 5, false, 1});
    const Thrown thrown = Catch([&] { (void)Run(kMiB); });
    EXPECT_EQ(thrown.code, c.code) << c.op;
    EXPECT_EQ(thrown.text, c.text) << c.op;
    // The code checked above is the engine's own; a cause code other than 0 shows that the
    // storage's error was attached to it.
    EXPECT_NE(thrown.causeCode, 0u) << c.op;
    EXPECT_TRUE(Logged("nuv-event", std::string("SpeedTest: Test failed for MaxConnections=1: ") + c.text)) << c.op;
    // Holds as soon as Run has thrown, because the guard's removal is finished before the
    // exception reaches Catch.
    EXPECT_TRUE(storage_.AccountEmpty()) << c.op;
  }
}

TEST_F(SpeedTestPeer, CertificateProblemsAreOpenFailures) {
  struct Case {
    std::string content;
    const char* text;
  };
  const std::string missing = storage_.Folder() / "missing.pem";
  const std::string garbage = storage_.Folder() / "garbage.pem";
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the engine opens the file. The other path is left without a file.
  std::ofstream(garbage) << "not a certificate";
  for (const auto& [path, text] :
       {std::pair{missing, "Failed to open certificate file"}, std::pair{garbage, "Failed to load certificate"}}) {
    CertificateResult certificate = storage_.Certificate();
    certificate.certificatePath = Common::ToString(path);
    const Thrown thrown =
        Catch([&] { (void)SpeedTest::RunSpeedTest(certificate, dataCenter_, session_, config_, {}); });
    EXPECT_EQ(thrown.code, SpeedTest::kOpenFailed) << path;
    EXPECT_EQ(thrown.text, text) << path;
    EXPECT_NE(thrown.causeCode, 0u) << path;
  }
}

// The client is given the port of the address, not just its host: a storage on another port
// than the default is reached (every run here), and without a port the default one is asked.
TEST_F(SpeedTestPeer, AddressPortReachesTheClient) {
  struct Case {
    const char* address;
    const char* logged;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:44445"}, Case{"127.0.0.1:1", "127.0.0.1:1 "}}) {
    LoggingDouble::Reset();
    CertificateResult certificate = storage_.Certificate();
    certificate.storageAddress = Common::ToString(c.address);
    // Nothing of the test listens there.
    EXPECT_NE(Catch([&] { (void)SpeedTest::RunSpeedTest(certificate, dataCenter_, session_, config_, {}); }).code, 0u)
        << c.address;
    // Found although the run fails, because CreateClient logs the address before it makes the
    // client.
    EXPECT_TRUE(Logged("nuv-detail", std::string("SpeedTest: Creating client for ") + c.logged)) << c.address;
  }
  // A letter, no digits at all, and one past the highest port. The parser's std::invalid_argument
  // and std::out_of_range are both std::logic_error; Catch would let them through, as it handles
  // Common::Error alone.
  for (const char* bad : {"127.0.0.1:x", "127.0.0.1:", "127.0.0.1:65536"}) {
    CertificateResult certificate = storage_.Certificate();
    certificate.storageAddress = Common::ToString(bad);
    EXPECT_THROW((void)SpeedTest::RunSpeedTest(certificate, dataCenter_, session_, config_, {}), std::logic_error)
        << bad;
  }
  // The fixture's server saw no open from these runs, so no address fell back to it.
  EXPECT_EQ(storage_.Server().Stats("open").count, 0u);
}

TEST_F(SpeedTestPeer, SessionTimeoutsReachTheClient) {
  session_.SetTimeoutSeconds(12);
  const auto client = SpeedTest::CreateClient(Common::ToString(storage_.CertificateFile()),
                                              storage_.Certificate().storageAddress, 1, session_);
  // One session value of 12 seconds must arrive in both settings as 12000 ms.
  EXPECT_EQ(client->GetSettings().timeouts.readWriteTimeoutMs, 12000u);
  EXPECT_EQ(client->GetSettings().timeouts.openCloseTimeoutMs, 12000u);
  EXPECT_TRUE(Logged("nuv-detail", "timeouts=12s"));
}

// A read that meets the end of the file early: the end-of-file error is no failure, the next
// empty read ends the loop, and the shortfall is reported.
TEST_F(SpeedTestPeer, ShortFileIsAnIncompleteRead) {
  // Put straight into the account's folder, past the server. At 1 MiB a read, the file gives
  // 1048576 bytes, then 10, then none. The total of 1048586 is below the 3145728 expected and
  // shows as 1MB once cut to whole MB.
  std::ofstream(storage_.AccountDir() + "/short.dat", std::ios::binary) << std::string(kMiB + 10, 'x');
  const auto client = SpeedTest::CreateClient(Common::ToString(storage_.CertificateFile()),
                                              storage_.Certificate().storageAddress, 1, session_);
  SpeedTest::SpeedTestStorageDir dir(client->OpenHome(), Common::ToString("short.dat"));
  const Thrown thrown =
      Catch([&] { (void)SpeedTest::RunReadTest(dir, Common::ToString("short.dat"), 3 * kMiB, kMiB, {}, 1); });
  EXPECT_EQ(thrown.code, SpeedTest::kIncompleteRead);
  EXPECT_EQ(thrown.text, "Incomplete read: expected 3MB, got 1MB");
  // Keeps the guard's destructor from deleting a file this test did not write through the engine.
  dir.MarkCleanedUp();
  EXPECT_TRUE(storage_.HasFile("short.dat"));
}

// A file whose writes report nothing taken, without an error.
class StuckFile : public rio_file {
 public:
  void Read(void*, size_t, size_t& read) override { read = 0; }
  // Sets no error, so the engine has nothing but the count of 0 to go by.
  void Write(const void*, size_t, size_t& written) override { written = 0; }
  int64_t Seek(int64_t) override { return 0; }
  int64_t SeekRel(int64_t) override { return 0; }
  int64_t SeekEnd(int64_t) override { return 0; }
  void Truncate(int64_t) override {}
};

// A real directory built from the path, client, address and time-outs of an opened one, with just
// the creation of files replaced.
class StuckDir : public Quarry::File::Dir {
 public:
  explicit StuckDir(const Quarry::File::Dir& home)
      : Dir(home.Path(), home.Client(), home.DrnAddress(), home.Timeouts()) {}
  // Gives up ownership: RunWriteTest puts the pointer into a unique_ptr.
  rio_file* Create(const unsigned short*, bool, const file_access_internals*) override { return new StuckFile; }
};

TEST_F(SpeedTestPeer, WriteThatTakesNothingIsAnErrorNotALoop) {
  const auto client = SpeedTest::CreateClient(Common::ToString(storage_.CertificateFile()),
                                              storage_.Certificate().storageAddress, 1, session_);
  const std::unique_ptr<Quarry::File::Dir> home(client->OpenHome());
  // The guard owns the StuckDir and is not marked, so on leaving it still tries to remove a file
  // that was never stored; an error from that is only logged.
  SpeedTest::SpeedTestStorageDir dir(new StuckDir(*home), Common::ToString(SpeedTest::kTestFileName));
  const Thrown thrown = Catch(
      [&] { (void)SpeedTest::RunWriteTest(dir, Common::ToString(SpeedTest::kTestFileName), kMiB, 0x40000, {}, 1); });
  EXPECT_EQ(thrown.code, SpeedTest::kWriteFailed);
  EXPECT_EQ(thrown.text, "Write operation failed");
  // The file reported no error of its own, so this cause is the one RunWriteTest builds from
  // FileErrors::kDiskFull.
  EXPECT_EQ(thrown.causeCode, 0x40004u);
}

// After a good measurement a failed removal is only a warning, and the guard does not try again.
TEST_F(SpeedTestPeer, FailedRemovalIsAWarningOnly) {
  storage_.Server().Script("delete", {std::chrono::milliseconds(0), 5, false, -1});
  const SpeedTest::Result result = Run(kMiB);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(Logged("nuv-detail", "SpeedTest: Warning - failed to delete test file"));
  EXPECT_FALSE(Logged("nuv-detail", "SpeedTestStorageDir: Attempting cleanup"));
  // A second attempt by the guard's destructor would make this 2.
  EXPECT_EQ(storage_.Server().Stats("delete").count, 1u);
}

}  // namespace
