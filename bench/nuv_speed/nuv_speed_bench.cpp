// The diagnostic tool's speed test as the speedtest command runs it, against a running storage
// server: one client certificate file, the storage address as host:port, the session's default
// time-outs and the engine's own chunks (256 KiB writes, 4 MiB reads). Prints "upload_mbps X"
// and "download_mbps Y" in decimal megabytes per second, from the engine's own timings.
//   bench_nuv_speed ADDRESS CLIENT_PEM MIB
// The server's CA must be among the system's roots (SSL_CERT_FILE).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/common/error_text.h"
#include "nuv_tool/speed_test/speed_engine.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_nuv_speed ADDRESS CLIENT_PEM MIB\n");
    return 2;
  }
  CertificateResult certificate;
  certificate.success = true;
  certificate.storageAddress = Common::ToString(argv[1]);
  certificate.certificatePath = Common::ToString(argv[2]);
  DataCenterInfo dataCenter;
  dataCenter.name = Common::ToString("bench");
  SpeedTest::Config config;
  config.testSize = static_cast<std::uint64_t>(std::atoll(argv[3])) << 20;
  NuvSession::Session session;
  try {
    const SpeedTest::Result result = SpeedTest::RunSpeedTest(certificate, dataCenter, session, config, {});
    if (!result.success || result.measurements.empty()) {
      std::fprintf(stderr, "bench_nuv_speed: %s\n", Common::ToStdString(result.errorText).c_str());
      return 1;
    }
    const SpeedTest::ConnectionTestResult& m = result.measurements.front();
    // Megabits to megabytes.
    std::printf("upload_mbps %.1f\ndownload_mbps %.1f\n", m.write.mbps / 8, m.read.mbps / 8);
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "bench_nuv_speed: %s\n", Common::ToStdString(error.Text()).c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_nuv_speed: %s\n", error.what());
    return 1;
  }
  return 0;
}
