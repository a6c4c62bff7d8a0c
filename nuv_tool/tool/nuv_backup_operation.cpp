// The backup test operation: checks, progress bars per phase and the result table.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "nuv_tool/backup_test/backup_run.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/tool/nuv_operations.h"
#include "repl_ui/basic.h"

namespace {

constexpr unsigned kMissingPrerequisite = 60;
constexpr unsigned kDataCenterNotFound = 40;
constexpr unsigned kTestFailed = 140;
// Bytes per step of the progress bar and per MB in the status column: 67108864 bytes written show
// as 64 MB.
constexpr uint64_t kMiB = 1048576;

// One decimal, as the table shows speeds and times.
std::string OneDecimal(double value) {
  // snprintf cuts a number too long for the buffer instead of writing past it.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The bar of the phase being reported; a new phase or connection count gets a bar of its own.
struct ProgressState {
  std::unique_ptr<ReplUi::Basic::ProgressBar> bar;
  std::string phase;
  unsigned connections = 0;

  void Report(const char* reported, unsigned count, uint64_t done, uint64_t total) {
    // A bar belongs to one pair of phase and connection count. When either changes, the old bar is
    // completed before the next one is made; the very first report finds no bar and only makes
    // one.
    if (!bar || phase != reported || connections != count) {
      if (bar) bar->Complete();
      const std::string title =
          std::string(std::string(reported) == "write" ? "Performing test backup" : "Performing test restore") + " [" +
          std::to_string(count) + " conn]";
      // Counting whole MiB instead of bytes keeps totals of 2 GiB and more within the bar's int
      // range.
      bar = std::make_unique<ReplUi::Basic::ProgressBar>(title, static_cast<int>(total / kMiB));
      phase = reported;
      connections = count;
    }
    bar->Update(static_cast<int>(done / kMiB), "");
  }
};

void PrintResults(const BackupTest::Result& result) {
  using namespace ReplUi::Basic;
  Blank();
  Info("Performance Results:");
  Blank();
  Table table({"Connections", "Backup Speed", "Restore Speed", "Total Time", "Status"});
  for (const BackupTest::ConnectionTestResult& run : result.connectionResults) {
    // A failed run keeps its row, with dashes for the figures and its error as the status, and the
    // runs after it are still listed.
    if (!run.success) {
      table.AddRow({std::to_string(run.maxConnections), "-", "-", "-", Common::ToStdString(run.errorMessage)});
      continue;
    }
    // Zero bytes read is how a run without a read phase is recognised, so its speed shows as
    // skipped. The time arrives in milliseconds: 12340 becomes 12.3 s.
    table.AddRow({std::to_string(run.maxConnections), OneDecimal(run.writeSpeedMbps) + " Mbps",
                  run.bytesRead != 0 ? OneDecimal(run.readSpeedMbps) + " Mbps" : "skipped",
                  OneDecimal(static_cast<double>(run.totalTimeMs) / 1000) + " s",
                  std::to_string(run.bytesWritten / kMiB) + " MB OK"});
  }
  table.Print();
}

}  // namespace

// Needs a signed-in session that already holds the data center and its certificate; nothing is
// fetched here. Failures leave as exceptions: 60 without a certificate, 40 for an unknown id, 140
// when the test returns an unsuccessful result. An error thrown inside the run keeps its own code.
void NuvOperations::CommandBackupTest(std::uint64_t dataCenterId, const BackupTest::Config& config) {
  RequireSession("CommandBackupTest");
  RequireSignIn();
  if (!session_->HasCertificate(dataCenterId)) {
    throw Common::Error(COMMON_LINE_TAG, kMissingPrerequisite,
                        "No certificate for this datacenter. Use 'getcert <dc_id>' first.");
  }
  const DataCenterInfo* dataCenter = nullptr;
  for (const DataCenterInfo& dc : session_->GetDataCenters()) {
    if (dc.id == dataCenterId) {
      dataCenter = &dc;
      break;
    }
  }
  if (dataCenter == nullptr) throw Common::Error(COMMON_LINE_TAG, kDataCenterNotFound, "Datacenter not found");

  const CertificateResult& certificate = session_->GetCertificate(dataCenterId);
  const std::string name = Common::ToStdString(dataCenter->name);
  ReplUi::Basic::Blank();
  ReplUi::Basic::Info("Starting backup test for " + name + "...");
  NUV_EVENT(Information, "REPL: Starting backup test for DC " << dataCenterId << " (" << name << ")");

  // Declared outside the try block so that the handlers can still drop a bar that was cut short.
  ProgressState progress;
  try {
    ReplUi::Basic::Info("Running backup test...");
    const BackupTest::Result result =
        BackupTest::RunBackupTest(certificate, *dataCenter, *session_, config,
                                  [&progress](const char* phase, unsigned connections, uint64_t done, uint64_t total) {
                                    progress.Report(phase, connections, done, total);
                                  });
    // There is no bar if the run never reported progress. It is completed and dropped before the
    // results are printed, so the two do not mix on the console.
    if (progress.bar) {
      progress.bar->Complete();
      progress.bar.reset();
    }
    ReplUi::Basic::Blank();
    ReplUi::Basic::Header("Backup Test Results - " + name);
    if (!result.success) {
      const std::string message = Common::ToStdString(result.errorMessage);
      ReplUi::Basic::Error("Backup test failed: " + message);
      NUV_EVENT(Error, "REPL: Backup test failed - " << message);
      // The handler below catches this throw too, logs it and passes it on, so an unsuccessful
      // result leaves two error lines in the event log.
      throw Common::Error(COMMON_LINE_TAG, kTestFailed, result.errorMessage.c_str());
    }
    ReplUi::Basic::PrintKeyValue("Datacenter", name);
    ReplUi::Basic::PrintKeyValue("Compression", BackupTest::GetCompressionName(result.compressionLevel));
    ReplUi::Basic::PrintKeyValue("Dedup", result.dedup ? "enabled" : "disabled");
    if (!result.connectionResults.empty()) PrintResults(result);
    ReplUi::Basic::Blank();
    ReplUi::Basic::Success("Backup test completed successfully");
    NUV_EVENT(Information, "REPL: Backup test completed for DC " << dataCenterId);
  } catch (const Common::Error& error) {
    progress.bar.reset();
    NUV_EVENT(Error, "Backup test failed: " << error);
    // Rethrowing the caught object itself keeps its code and causes for the caller.
    throw;
  } catch (const std::exception& error) {
    progress.bar.reset();
    NUV_EVENT(Error, "Backup test failed: " << error.what());
    throw;
  }
}
