/*
 * Names the PEM bundle that holds the trusted roots and converts a bundle's certificates to DER,
 * one string each.
 */
#include "standin/keychain/keychain.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace Keychain {

std::vector<std::string> SystemRootStores() {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') return {file};
  return {"/etc/ssl/certs/ca-certificates.crt"};
}

std::vector<std::string> ReadCertificatesDer(const std::string& store) {
  std::vector<std::string> out;
  FILE* f = std::fopen(store.c_str(), "rb");
  if (f == nullptr) return out;
  for (;;) {
    // Text before a BEGIN line is skipped. Null comes both at the end of the file and at a damaged
    // entry.
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // Starting from null makes i2d_X509 allocate the buffer, which is freed once copied.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  std::fclose(f);
  // The end of the file shows as a "no start line" entry; nobody asked about it.
  ERR_clear_error();
  return out;
}

}  // namespace Keychain
