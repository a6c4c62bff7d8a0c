#include "core/network/ssl/ssl_context.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "core/common/message_table.h"
#include "core/common/mutex.h"
#include "core/common/static_mutex.h"
#include "core/network/ssl/ssl_errors.h"
#include "standin/keychain/keychain.h"

namespace {

class SslInitializer {
 public:
  SslInitializer() {
    // OpenSSL writes to sockets with write(): a peer that has closed its end must fail that
    // write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  }
};

Mutex& InitializerProtection() {
  static Mutex protection;
  return protection;
}
// Made before main, so that the first Initialize from any thread finds it.
[[maybe_unused]] Mutex& kInitializerProtection = InitializerProtection();

// What the trusted roots were loaded from: each store's path with its identity and change
// time, so that a context is made again once a store changes or another store is named.
std::string StoresFingerprint() {
  std::string out;
  for (const std::string& path : Keychain::SystemRootStores()) {
    struct stat st {};
    out += path;
    if (::stat(path.c_str(), &st) == 0) {
      out += ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
             ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    out += '\n';
  }
  return out;
}

struct CachedContext {
  std::string fingerprint;
  Ostro::Ssl::ContextPtr context;
};

constexpr size_t kMaxCachedHosts = 64;

[[noreturn]] void ThrowPreparing(const Common::LineTag& tag) {
  Common::Error error(tag, Ostro::Ssl::kPreparingContextError,
                      GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_PREPEARING_SSL_CONTEXT));
  error.AddSuberror(Ostro::Ssl::MakeSslError(tag));
  throw error;
}

}  // namespace

namespace Ostro::Ssl {

void Initialize() {
  Common::Locker<Mutex> lock(InitializerProtection());
  static SslInitializer instance;
}

ContextPtr CreateContextWithSystemCertificates(const Common::String& host) {
  Initialize();
  static Common::StaticMutex factory;
  Common::Locker<Common::StaticMutex> lock(factory);
  // A finished context is only read by the connections made from it, so one per host serves
  // every request as long as its root stores stay as they were; making one costs far more
  // than the request it serves.
  static std::map<Common::String, CachedContext>* cache = new std::map<Common::String, CachedContext>();
  const std::string fingerprint = StoresFingerprint();
  const auto cached = cache->find(host);
  if (cached != cache->end() && cached->second.fingerprint == fingerprint) return cached->second.context;
  ContextPtr ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) ThrowPreparing(COMMON_LINE_TAG);
  if (Network::IsOsModernToHaveCertificates()) {
    Network::AddSystemCertificates(ctx.get());
    const std::string name = Common::ToStdString(host);
    if (X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.get()), name.c_str(), 0) != 1) {
      ThrowPreparing(COMMON_LINE_TAG);
    }
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
  if (cache->size() >= kMaxCachedHosts) cache->clear();
  (*cache)[host] = CachedContext{fingerprint, ctx};
  return ctx;
}

}  // namespace Ostro::Ssl

namespace Network {

bool IsOsModernToHaveCertificates() { return true; }

long long AddCertificatesFromKeychain(X509_STORE* store, const char* keychainPath) {
  long long added = 0;
  for (const std::string& der : Keychain::ReadCertificatesDer(keychainPath)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    // A certificate already in the store is not an error worth keeping in the queue.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();
  return added;
}

long long AddSystemCertificates(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  long long added = 0;
  for (const std::string& path : Keychain::SystemRootStores()) {
    added += AddCertificatesFromKeychain(store, path.c_str());
  }
  return added;
}

}  // namespace Network
