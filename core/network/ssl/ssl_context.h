#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "core/common/string.h"

namespace Ostro::Ssl {

using ContextPtr = std::shared_ptr<SSL_CTX>;

// Loads OpenSSL's error strings, ciphers and digests once per process and ignores SIGPIPE;
// safe from any thread. The context factory calls it too.
void Initialize();

// A client context for connections to host: trusts only the system's roots, checks the peer's
// chain and that its certificate names host. The same context is handed out again for the
// host until a root store changes (or another one is named). Throws Common::Error 0x1E70008 with
// the OpenSSL queue as cause.
ContextPtr CreateContextWithSystemCertificates(const Common::String& host);

}  // namespace Ostro::Ssl

namespace Network {

// Certificates added from all system root stores / from one store (0 when it is unreadable).
long long AddSystemCertificates(SSL_CTX* ctx);
long long AddCertificatesFromKeychain(X509_STORE* store, const char* keychainPath);
bool IsOsModernToHaveCertificates();

}  // namespace Network
