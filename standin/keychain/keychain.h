#pragma once

#include <string>
#include <vector>

// Stand-in for the system keychains as a source of trusted TLS roots: the system's PEM bundle,
// or the file named by SSL_CERT_FILE when that is set (how tests trust their own CA).
namespace Keychain {

// The root stores in the order they are walked.
std::vector<std::string> SystemRootStores();

// The DER form of every certificate in one PEM store, in file order. An unreadable or missing
// store gives none; a damaged entry ends the walk with the certificates before it.
std::vector<std::string> ReadCertificatesDer(const std::string& store);

}  // namespace Keychain
