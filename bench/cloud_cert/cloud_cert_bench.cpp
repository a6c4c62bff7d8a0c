// Client certificate issues through the registration client's whole road (RSA-2048 key,
// signed request, XML-RPC over TLS, the peer's issue, the checked reply, the owner-only file
// written and renamed) against one registration server peer:
//   bench_cloud_cert HOST PORT CLIENT_ID FOLDER COUNT
// and the floor of that road, the RSA-2048 key generation alone (exponent 65537, as the
// client makes its keys), in this process:
//   bench_cloud_cert --keygen COUNT
// Each prints the count and the seconds it took: "COUNT SECONDS".
// SSL_CERT_FILE must name the CA of the peer's TLS certificate.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/common/error.h"
#include "registration/reg_server_handler.h"

namespace {

template <class F>
void Timed(int count, F&& once) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) once();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %.6f\n", count, elapsed);
}

int KeysAlone(int count) {
  bool failed = false;
  Timed(count, [&] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    failed = failed || key == nullptr;
    EVP_PKEY_free(key);
  });
  if (failed) std::cerr << "bench_cloud_cert: an RSA key generation failed\n";
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--keygen") return KeysAlone(std::stoi(argv[2]));
  if (argc != 6) {
    std::cerr << "usage: bench_cloud_cert HOST PORT CLIENT_ID FOLDER COUNT | --keygen COUNT\n";
    return 2;
  }
  const auto handler =
      Quarry::GetRegServerHandler(Common::ToString(argv[1]), static_cast<unsigned int>(std::stoul(argv[2])),
                                  Common::ToString(argv[3]), Common::ToString("user@bench.test"));
  const int count = std::stoi(argv[5]);
  const std::string folder = argv[4];
  try {
    Timed(count, [&] { handler->CreateAccountCertificate(Common::ToString(folder + "/client.pem")); });
  } catch (const Common::Error& e) {
    std::cerr << "bench_cloud_cert: " << Common::ToStdString(e.Text()) << "\n";
    return 1;
  }
  return 0;
}
