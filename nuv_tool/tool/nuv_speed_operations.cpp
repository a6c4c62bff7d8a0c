/*
 * Runs the storage speed test and presents what it measured. CommandSpeedTest checks session,
 * sign-in, certificate and data center, then hands copies to TestStorageSpeed, which drives the
 * engine and turns its measurements into result rows. While the engine runs, its callback feeds a
 * SpeedProgress object that keeps one bar on the console. Back in the command, the rows become a
 * table and the best upload and download are picked separately. Failure arrives in two ways: as an
 * exception, logged and passed on, or as a result without success, which the command turns into an
 * error.
 */
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "core/common/line_tag.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/speed_test/speed_engine.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "nuv_tool/tool/nuv_speed_results.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kMissingPrerequisite = 60;
constexpr unsigned kFailed = 140;
constexpr std::uint32_t kMinimumFreeSpaceMb = 100;
constexpr std::uint32_t kReserved = 500;

// The bar counts in int: a size of more than 2^31 MB shows as full rather than wrapping round.
int WholeMb(std::uint64_t bytes) {
  // The shift drops a partial megabyte: 33554432 bytes give 32, and 1572864 bytes give 1. The
  // limit is applied in 64 bits, before the cast.
  return static_cast<int>(std::min<std::uint64_t>(bytes >> 20, std::numeric_limits<int>::max()));
}

// One bar per operation and connection count; a new pair completes the old bar first.
class SpeedProgress {
 public:
  // Receives the engine's progress reports. Reports for write with 1 connection, read with 1, then
  // write with 2 produce three bars in turn.
  void operator()(const std::string& operation, std::uint32_t connections, std::uint64_t done, std::uint64_t total) {
    // The missing bar is tested by itself because the remembered pair outlives Complete and Drop;
    // the same pair afterwards still needs a new bar.
    if (!bar_ || operation != operation_ || connections != connections_) {
      if (bar_) bar_->Complete();
      // Any operation other than "write" is labelled as a download.
      const std::string label = std::string(operation == "write" ? "Uploading test data" : "Downloading test data") +
                                " [" + std::to_string(connections) + " conn]";
      // The total is fixed when the bar is made. Later reports for the same pair only move the
      // done value, so a changed total has no effect.
      bar_ = std::make_unique<ReplUi::Basic::ProgressBar>(label, WholeMb(total));
      operation_ = operation;
      connections_ = connections;
    }
    bar_->Update(WholeMb(done), "");
  }
  // Does nothing without a bar, as when the engine ended before its first report or when called
  // twice.
  void Complete() {
    if (bar_) bar_->Complete();
    bar_.reset();
  }
  // Without completing it: the run failed.
  void Drop() { bar_.reset(); }

 private:
  std::unique_ptr<ReplUi::Basic::ProgressBar> bar_;
  std::string operation_;
  std::uint32_t connections_ = 0;
};

// Cuts toward zero and does not round: 99.9 becomes "99 Mbps".
std::string WholeMbps(double mbps) { return std::to_string(static_cast<long long>(mbps)) + " Mbps"; }

// 1234 ms become "1.23 s". Even the largest 64-bit count needs only about 20 characters, so the
// buffer holds it.
std::string Seconds(std::uint64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(milliseconds) / 1000);
  return std::string(text) + " s";
}

}  // namespace

// Runs the engine once and copies its outcome into the operations layer's own types. Exceptions
// are logged here and leave unchanged; an unsuccessful result is returned for the caller to
// report.
SpeedTestResult NuvOperations::TestStorageSpeed(const CertificateResult& certificate, const DataCenterInfo& dataCenter,
                                                std::uint64_t testSize) {
  SpeedTestResult result;
  // Zero stands for "no size given" and selects the 128 MiB default.
  result.testSize = testSize != 0 ? testSize : kDefaultSpeedTestSize;
  ReplUi::Basic::Info("Starting storage speed test...");
  ReplUi::Basic::Info("Checking storage capacity...");

  SpeedTest::Config config;
  config.testSize = result.testSize;
  config.minFreeSpaceMb = kMinimumFreeSpaceMb;
  config.reserved = kReserved;
  // Shared with the callback, which the engine copies.
  const auto progress = std::make_shared<SpeedProgress>();
  SpeedTest::Result engine;
  try {
    // The lambda holds the shared pointer by value, so every copy of the callback moves the same
    // bar and the calls on progress below reach it too.
    engine =
        SpeedTest::RunSpeedTest(certificate, dataCenter, *session_, config,
                                [progress](const std::string& operation, std::uint32_t connections, std::uint64_t done,
                                           std::uint64_t total) { (*progress)(operation, connections, done, total); });
  } catch (const Common::Error& error) {
    // The bar is dropped before logging, so a failed run does not end with a full bar.
    progress->Drop();
    NUV_EVENT(Error, "Storage speed test failed: " << error.Text());
    // Rethrows the same object, so the engine's error code reaches the caller instead of a general
    // one.
    throw;
  } catch (const std::exception& error) {
    progress->Drop();
    NUV_EVENT(Error, "Storage speed test failed: " << error.what());
    throw;
  }
  // A bar is otherwise completed only when the next one starts, so the last one has to be closed
  // here.
  progress->Complete();

  result.success = engine.success;
  result.errorText = engine.errorText;
  // The size the engine reports replaces the requested one, and the table's title uses it.
  result.testSize = engine.testSize;
  if (engine.capacityRead) {
    result.totalBytes = engine.totalBytes;
    result.freeBytes = engine.freeBytes;
    result.availableBytes = engine.availableBytes;
    ReplUi::Basic::Success("Storage capacity check passed");
  }
  // The engine has already finished, so these lines sum up each connection count afterwards; live
  // progress came from the bars.
  for (const SpeedTest::ConnectionTestResult& measurement : engine.measurements) {
    const std::string count = std::to_string(measurement.connections);
    ReplUi::Basic::Blank();
    ReplUi::Basic::Info("Testing with Parallel Connections=" + count + "...");
    // A failed measurement keeps zero speeds and times and carries its error text.
    ConnectionSpeedResult row;
    row.connections = measurement.connections;
    row.success = measurement.success;
    row.errorText = measurement.errorText;
    if (measurement.success) {
      row.uploadMbps = measurement.write.mbps;
      row.downloadMbps = measurement.read.mbps;
      row.bytesWritten = measurement.write.bytes;
      row.uploadMs = measurement.write.milliseconds;
      row.downloadMs = measurement.read.milliseconds;
      row.totalMs = measurement.totalMilliseconds;
      ReplUi::Basic::Success("Test completed for Parallel Connections=" + count);
    } else {
      ReplUi::Basic::Warning("Test failed for Parallel Connections=" + count);
    }
    // Failed rows are kept too, so a caller sees every connection count that was tried.
    result.results.push_back(row);
  }
  return result;
}

// The order of the checks decides which error the user sees: an id that is unknown and has no
// certificate is reported as a missing certificate, not as an unknown data center.
void NuvOperations::CommandSpeedTest(std::uint64_t dataCenterId, std::uint64_t testSize) {
  RequireSession("CommandSpeedTest");
  RequireSignIn();
  if (!session_->HasCertificate(dataCenterId)) {
    throw Common::Error(COMMON_LINE_TAG, kMissingPrerequisite,
                        "No certificate for this datacenter. Use 'getcert <dc_id>' first.");
  }
  const DataCenterInfo* dataCenter = nullptr;
  for (const DataCenterInfo& dc : session_->GetDataCenters()) {
    // The search does not stop at a hit, so with duplicate ids the last entry is used.
    if (dc.id == dataCenterId) dataCenter = &dc;
  }
  if (dataCenter == nullptr) throw Common::Error(COMMON_LINE_TAG, kDataCenterNotFound, "Datacenter not found");
  // Copies: the test may run long and the session is the loop's.
  const CertificateResult certificate = session_->GetCertificate(dataCenterId);
  // The pointer leads into the session's list and is not used after this copy.
  const DataCenterInfo dc = *dataCenter;
  const std::string name = Common::ToStdString(dc.name);

  ReplUi::Basic::Blank();
  ReplUi::Basic::Info("Starting speed test for " + name + "...");
  NUV_EVENT(Information, "REPL: Starting speed test for DC " << dataCenterId << " (" << name << ")");
  // An exception passes straight through here; TestStorageSpeed has already logged it.
  const SpeedTestResult result = TestStorageSpeed(certificate, dc, testSize);
  // Covers the engine ending without an exception but also without success. The user gets a
  // message, the log a line and the loop an error.
  if (!result.success) {
    const std::string text = Common::ToStdString(result.errorText);
    ReplUi::Basic::Blank();
    ReplUi::Basic::Error("Speed test failed: " + text);
    NUV_EVENT(Error, "REPL: Speed test failed - " << text);
    throw Common::Error(COMMON_LINE_TAG, kFailed, result.errorText.c_str());
  }

  ReplUi::Basic::Blank();
  ReplUi::Basic::Header("Speed Test Results - " + name + " (Test Size: " + std::to_string(result.testSize >> 20) +
                        " MB)");
  ReplUi::Basic::Table table(
      {"Parallel Connections", "Upload Speed", "Upload Time", "Download Speed", "Download Time"});
  // Strictly higher replaces: the first of equal rows wins, and without a row both stay 1 at 0.
  std::uint32_t bestWrite = 1, bestRead = 1;
  double bestWriteMbps = 0, bestReadMbps = 0;
  for (const ConnectionSpeedResult& row : result.results) {
    // Failed rows appear neither in the table nor in the choice of the best.
    if (!row.success) continue;
    table.AddRow({std::to_string(row.connections), WholeMbps(row.uploadMbps), Seconds(row.uploadMs),
                  WholeMbps(row.downloadMbps), Seconds(row.downloadMs)});
    // Uploads of 80, 120 and 120 Mbps at 1, 2 and 4 connections choose 2. The full values are
    // compared, so 120.9 beats an earlier 120.4 although both are shown as 120.
    if (row.uploadMbps > bestWriteMbps) {
      bestWrite = row.connections;
      bestWriteMbps = row.uploadMbps;
    }
    // Judged apart from the upload, so the two recommendations can name different connection
    // counts.
    if (row.downloadMbps > bestReadMbps) {
      bestRead = row.connections;
      bestReadMbps = row.downloadMbps;
    }
  }
  table.Print();

  ReplUi::Basic::Blank();
  ReplUi::Basic::Blank();
  ReplUi::Basic::Success("Optimal configuration:");
  ReplUi::Basic::PrintKeyValue(
      "  Write (Backup)", "Parallel Connections=" + std::to_string(bestWrite) + " (" + WholeMbps(bestWriteMbps) + ")");
  ReplUi::Basic::PrintKeyValue(
      "  Read (Restore)", "Parallel Connections=" + std::to_string(bestRead) + " (" + WholeMbps(bestReadMbps) + ")");
  NUV_EVENT(Information, "REPL: Speed test completed - best write: "
                             << bestWrite << " conn (" << static_cast<long long>(bestWriteMbps) << " Mbps), "
                             << "best read: " << bestRead << " conn (" << static_cast<long long>(bestReadMbps)
                             << " Mbps)");
}
