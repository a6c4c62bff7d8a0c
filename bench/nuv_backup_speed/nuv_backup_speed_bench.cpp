// The backup test as the tool runs it, against a storage server, for the side-by-side table of
// bench/nuv-backup-speed.sh:
//   bench_nuv_backup_speed run ADDRESS CERTIFICATE_FILE MIB LEVEL CONNECTIONS
//     prints "write_mbytes_per_s X" and "read_mbytes_per_s Y" (decimal megabytes per second);
//     the server's CA comes from SSL_CERT_FILE.
//   bench_nuv_backup_speed data MIB
//     writes MIB MiB of the test's data (the MT19937-64 stream, in the run's 64 KiB chunks) to
//     standard output, for the peer tool to compress.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/common/error_text.h"
#include "nuv_tool/backup_test/backup_run.h"
#include "nuv_tool/backup_test/data_generator.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: bench_nuv_backup_speed run ADDRESS CERTIFICATE_FILE MIB LEVEL CONNECTIONS\n"
               "       bench_nuv_backup_speed data MIB\n");
  return 2;
}

int Data(uint64_t mib) {
  BackupTest::DataGenerator generator(BackupTest::DataGenerator::SeedFromDevice());
  std::vector<uint8_t> chunk(65536);
  for (uint64_t i = 0; i < mib * 16; ++i) {
    generator.Fill(chunk.data(), chunk.size());
    if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Run(const std::string& address, const std::string& certificateFile, uint64_t mib, int level, unsigned connections) {
  CertificateResult certificate;
  certificate.success = true;
  certificate.certificatePath = Common::ToString(certificateFile);
  certificate.storageAddress = Common::ToString(address);
  DataCenterInfo dataCenter;
  dataCenter.id = 1;
  dataCenter.name = Common::ToString("bench");
  NuvSession::Session session;
  BackupTest::Config config;
  config.totalSize = mib << 20;
  config.compressionLevel = level;
  config.maxConnections = connections;
  const BackupTest::Result result = BackupTest::RunBackupTest(certificate, dataCenter, session, config, {});
  if (!result.success || result.connectionResults.empty()) {
    std::fprintf(stderr, "backup test failed: %s\n", Common::ToStdString(result.errorMessage).c_str());
    return 1;
  }
  const BackupTest::ConnectionTestResult& run = result.connectionResults[0];
  // Mbps / 8: decimal megabytes per second, as the peer's rate is measured.
  std::printf("write_mbytes_per_s %.1f\nread_mbytes_per_s %.1f\n", run.writeSpeedMbps / 8, run.readSpeedMbps / 8);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "data") return Data(std::stoull(args[1]));
    if (args.size() == 6 && args[0] == "run") {
      return Run(args[1], args[2], std::stoull(args[3]), std::stoi(args[4]),
                 static_cast<unsigned>(std::stoul(args[5])));
    }
    return Usage();
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "%s\n", Common::ToStdString(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  return 1;
}
