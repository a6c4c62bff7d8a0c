// The speedtest command against the account service's and the storage server's peers: the
// results table and the best configuration, the space check's error, the refused sizes, and
// the checks before the test.
#include <gtest/gtest.h>

#include <regex>

#include "nuv_tool/speed_test/speed_engine.h"
#include "nuv_tool/tool/testing/speed_fixture.h"

namespace NuvTesting {
namespace {

// Held in 64 bits, so byte counts multiplied from it are too.
constexpr std::uint64_t kMiB = 1 << 20;

using SpeedTestCommandPeer = SpeedFixture;

TEST_F(SpeedTestCommandPeer, PrintsTheTableAndTheOptimalConfiguration) {
  // "32M" is read in binary megabytes: 32 * 1048576 = 33554432 bytes, the number expected in the
  // event log below.
  command_->Execute({"1", "32M"});
  const std::string out = console_.Out();
  // Each text is searched from the start of the output, so this checks presence and not order.
  for (const char* line :
       {"Starting speed test for Sandbox...", "Starting storage speed test...", "Checking storage capacity...",
        "Storage capacity check passed", "Testing with Parallel Connections=1...",
        "Test completed for Parallel Connections=1", "Speed Test Results - Sandbox (Test Size: 32 MB)",
        "Parallel Connections", "Upload Speed", "Upload Time", "Download Speed", "Download Time",
        "Optimal configuration:", "  Write (Backup)", "  Read (Restore)", "Parallel Connections=1 ("}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Speeds cut to whole numbers, times in seconds with two decimals.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(1 +\| +[0-9]+ Mbps +\| +[0-9]+\.[0-9]{2} s +\| +[0-9]+ Mbps +\| +)"
                                                R"([0-9]+\.[0-9]{2} s)")))
      << out;
  // A dot does not match a line break in this regex grammar, so label and value must share a line.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Write \(Backup\).*Parallel Connections=1 \([0-9]+ Mbps\))"))) << out;
  // Lower bounds: the server must have received and sent at least the full 32 MiB, and further
  // traffic does no harm.
  EXPECT_GE(storage_.Server().Stats("pwrite").bytesIn, 32 * kMiB);
  EXPECT_GE(storage_.Server().Stats("pread").bytesOut, 32 * kMiB);
  // The test data must be gone from the storage once the command returns.
  EXPECT_TRUE(storage_.AccountEmpty());
  EndRun();
  const std::string events = Log("nuv_event_");
  EXPECT_NE(events.find("Speed test size: 33554432 bytes (32M)"), std::string::npos) << events;
  EXPECT_NE(events.find("REPL: Starting speed test for DC 1 (Sandbox)"), std::string::npos) << events;
  EXPECT_NE(events.find("REPL: Speed test completed - best write: 1 conn ("), std::string::npos) << events;
  EXPECT_NE(Log("nuv_detail_").find("SpeedTest: Write chunk size=256KB (coroutines=1)"), std::string::npos);
}

TEST_F(SpeedTestCommandPeer, SpaceBelowTheMinimumIsTheCapacityError) {
  // The second number counts as used space: 150 - 60 leaves the 90 MB named in the message, below
  // the minimum of 100.
  storage_.Server().SetSpace(std::make_pair(150 * kMiB, 60 * kMiB));
  const Thrown thrown = Catch([&] { command_->Execute({"1", "32M"}); });
  // The engine's own code arrives unchanged because the operations layer rethrows the error
  // instead of wrapping it.
  EXPECT_EQ(thrown.code, 0xE003u);
  EXPECT_EQ(thrown.text, "Insufficient storage space for speed test (need at least 100MB, have 90MB)");
  EXPECT_TRUE(storage_.AccountEmpty());
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("Storage speed test failed: Insufficient storage space"), std::string::npos);
}

// strtod reads all of these; none is a size the test could use.
TEST_F(SpeedTestCommandPeer, RefusedSizesAreTheSizeError) {
  // The negative values and the non-finite ones cannot be sizes, and 1e30G is finite but far
  // beyond 64 bits.
  for (const std::string size : {"abc", "-5M", "inf", "nan", "1e30G", "-1"}) {
    const Thrown thrown = Catch([&] { command_->Execute({"1", size}); });
    EXPECT_EQ(thrown.code, 60u) << size;
    EXPECT_EQ(thrown.text, "Invalid size format: '" + size + "'. Use format like 128M, 128MB, 1.5G, 1GB, 512M, etc.")
        << size;
  }
  // No file was opened on the storage server, so each size was refused before the test began.
  EXPECT_EQ(storage_.Server().Stats("open").count, 0u);
}

TEST_F(SpeedTestCommandPeer, ChecksComeFirst) {
  const Thrown missing = Catch([&] { command_->Execute({}); });
  EXPECT_EQ(missing.code, 60u);
  EXPECT_EQ(missing.text, "Usage: speedtest <dc_id|dc_name>");
  // An argument that matches no data center gets the code 40 and is quoted in the message.
  const Thrown unknown = Catch([&] { command_->Execute({"nowhere"}); });
  EXPECT_EQ(unknown.code, 40u);
  EXPECT_EQ(unknown.text, "Datacenter not found: 'nowhere'. Use 'dclist' to see available datacenters.");
  // Calls the operation directly, since the certificate check under test is made there.
  const Thrown noCertificate = Catch([&] { ops_->CommandSpeedTest(2, kMiB); });
  EXPECT_EQ(noCertificate.code, 60u);
  EXPECT_EQ(noCertificate.text, "No certificate for this datacenter. Use 'getcert <dc_id>' first.");
  // Comes last because the checks above need the sign-in.
  session_->ClearSession();
  const Thrown signedOut = Catch([&] { command_->Execute({"1"}); });
  EXPECT_EQ(signedOut.code, 1u);
  EXPECT_EQ(storage_.Server().Stats("open").count, 0u);
}

}  // namespace
}  // namespace NuvTesting
