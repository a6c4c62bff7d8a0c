/*
 * Runs the storage speed test once per entry in a list of connection counts and gathers the
 * outcomes in one result. The cancel flag is shared with the signal callback set here and with the
 * producer loops of each run, so a Ctrl+C stops a run from inside and is then noticed here between
 * runs. An error thrown by a run passes through and ends the whole test.
 */
#include "nuv_tool/backup_test/backup_run.h"

#include <vector>

#include "nuv_tool/backup_test/connection_run.h"
#include "nuv_tool/log/nuv_line.h"
#include "repl_ui/cleanup.h"

namespace BackupTest {

namespace {

constexpr const char* kCancelledText = "Test cancelled by user";

}  // namespace

Result RunBackupTest(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                     NuvSession::Session& session, const Config& config, ProgressCallback progress) {
  // Cleared before the callback is in place, so a flag left by an earlier test cannot end this one
  // and a new Ctrl+C is not wiped.
  g_cancelRequested = false;
  ReplUi::Cleanup::SignalCallbackGuard onInterrupt([](int) {
    g_cancelRequested = true;
    NUV_EVENT(Information, "BackupTest: Ctrl+C received, cancelling...");
    return true;
  });

  Result result;
  result.totalSize = config.totalSize;
  result.compressionLevel = config.compressionLevel;
  result.dedup = config.dedup;
  NUV_EVENT(Information, "BackupTest: Starting Strata3 backup test for: "
                             << dataCenter.name << " (size: " << config.totalSize / 1048576 << " MB"
                             << ", compression: " << GetCompressionName(config.compressionLevel)
                             << ", dedup: " << (config.dedup ? "on" : "off") << ")");

  std::vector<unsigned> counts;
  if (config.maxConnections != 0) {
    counts.push_back(config.maxConnections);
    NUV_EVENT(Information, "BackupTest: Testing with " << config.maxConnections << " connections only");
  } else {
    counts.push_back(1);
  }

  for (const unsigned count : counts) {
    if (g_cancelRequested) {
      NUV_EVENT(Information, "BackupTest: Cancelled by user before testing MaxConnections=" << count);
      result.errorMessage = Common::ToString(kCancelledText);
      return result;
    }
    // A cancelled run can still return normally, so its partial figures are kept in the list
    // before the flag is looked at.
    result.connectionResults.push_back(
        RunSingleConnectionTest(certificate, dataCenter, session, count, config, progress));
    if (g_cancelRequested) {
      NUV_EVENT(Information, "BackupTest: Cancelled by user after testing MaxConnections=" << count);
      result.errorMessage = Common::ToString(kCancelledText);
      return result;
    }
  }
  result.success = true;
  NUV_EVENT(Information, "BackupTest: Strata3 backup test completed");
  return result;
}

}  // namespace BackupTest
