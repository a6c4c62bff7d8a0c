#pragma once
// Test set-up shared by the tests of the storage stand-ins: a fresh PKI, a storage server that
// trusts its CA, a pylon process and storage clients configured for that server. Header-only;
// failures throw std::runtime_error, as set-up has no way around them.

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "standin/pylon_io/pylon_io.h"
#include "standin/quarry_client/quarry_client.h"
#include "testpeers/pki/pki.h"
#include "testpeers/storage_server/storage_server.h"

namespace testpeers::storage {

inline std::string Der(const pki::Cert& c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c.x509.get(), &p);
  if (n <= 0) throw std::runtime_error("fixture: certificate DER");
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

inline std::string KeyDer(const pki::Key& k) {
  unsigned char* p = nullptr;
  int n = i2d_PrivateKey(k.get(), &p);
  if (n <= 0) throw std::runtime_error("fixture: key DER");
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

// Runs f on the calling thread as a coroutine of the process.
template <class F>
auto InCoroutine(pylon_process* p, F&& f) -> decltype(f()) {
  bool outside = __pylon_thread_tls.co == nullptr;
  if (outside && pylon_move_to_coroutine(p) != 0) throw std::runtime_error("fixture: move in");
  struct Back {
    bool on;
    ~Back() {
      if (on) pylon_move_from_coroutine();
    }
  } back{outside};
  return f();
}

struct StorageFixture {
  pki::Cert ca = pki::MakeCA("Storage Test CA");
  pki::Cert serverCert = pki::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  pki::Cert clientCert = pki::MakeLeaf(ca, "alice", {}, {});
  std::unique_ptr<StorageServer> server;
  pylon_process* proc = pylon_process_alloc("storage-test");

  explicit StorageFixture(Options o = {}) {
    o.caPem = ca.pem;
    o.certPem = serverCert.pem;
    o.keyPem = serverCert.key.PrivatePkcs8Pem();
    server = std::make_unique<StorageServer>(o);
  }
  ~StorageFixture() {
    server.reset();
    pylon_process_free(proc);
  }

  // A client of the process for the server, trusting the test CA, with `cert` (the fixture's
  // client certificate when null). Must run on a coroutine of the process.
  quarry_client* Client(const pki::Cert* cert = nullptr, const std::string& host = "127.0.0.1") {
    quarry_client* c = quarry_client_alloc();
    if (!c) throw std::runtime_error("fixture: client");
    std::string address = host + ":" + std::to_string(server->Port());
    const pki::Cert& cc = cert ? *cert : clientCert;
    std::string der = Der(cc), key = KeyDer(cc.key);
    if (quarry_client_set_host(c, address.c_str()) != 0 ||
        quarry_client_add_trusted_certs_from_buffer(c, 1, ca.pem.data(), ca.pem.size()) != 0 ||
        quarry_client_load_auth_from_der_blobs(c, der.data(), der.size(), key.data(), key.size(), 0) != 0)
      throw std::runtime_error("fixture: client set-up");
    return c;
  }
};

}  // namespace testpeers::storage
