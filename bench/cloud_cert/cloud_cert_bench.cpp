// Client certificate issues per second through the registration client's whole road (RSA-2048
// key, signed request, XML-RPC over TLS, the peer's issue, the checked reply, the owner-only
// file written and renamed) against one registration server peer.
//   bench_cloud_cert HOST PORT CLIENT_ID FOLDER COUNT
// SSL_CERT_FILE must name the CA of the peer's TLS certificate.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/common/error.h"
#include "registration/reg_server_handler.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: bench_cloud_cert HOST PORT CLIENT_ID FOLDER COUNT\n";
    return 2;
  }
  const auto handler =
      Quarry::GetRegServerHandler(Common::ToString(argv[1]), static_cast<unsigned int>(std::stoul(argv[2])),
                                  Common::ToString(argv[3]), Common::ToString("user@bench.test"));
  const int count = std::stoi(argv[5]);
  const std::string folder = argv[4];
  try {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      handler->CreateAccountCertificate(Common::ToString(folder + "/client.pem"));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.2f\n", count / elapsed);
  } catch (const Common::Error& e) {
    std::cerr << "bench_cloud_cert: " << Common::ToStdString(e.Text()) << "\n";
    return 1;
  }
  return 0;
}
