#pragma once
// The HTTP clients of the agent client: shared defaults (time-outs, idle connections), TLS
// with root and client certificates loaded at every new connection, and public-key pins over
// the peer's whole chain. Certificate verification is always on.
//
// Two rules hold for every request, whatever the settings: a request to a loopback host or
// over a Unix socket never goes through a proxy from the environment (bearer tokens, client
// secrets and key sets must not leave the machine), and redirects are never followed
// (credentials must not follow a redirect to another host).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sentrel/httpx/message.h"
#include "sentrel/internal/errors/err.h"

namespace sentrel::httpx {

using Duration = std::chrono::milliseconds;

class TLSCALoader {
 public:
  virtual ~TLSCALoader() = default;
  virtual Result<std::vector<std::string>> LoadCAs() = 0;
};

class TLSPKLoader {
 public:
  virtual ~TLSPKLoader() = default;
  virtual Result<std::string> LoadCertificate() = 0;
  virtual Result<std::string> LoadPrivateKey() = 0;
};

struct TLSConfig {
  std::string VerifyHost;                // empty: the host of the URL
  std::string PubkeySha256;              // pins joined by "+", lower-case hex SHA-256 of the SPKI DER
  int SessionCacheSize = 0;              // > 0: resume earlier handshakes
  uint16_t MinVersion = 0;               // TLS protocol version code (0x0303 = TLS 1.2); 0: default
  std::shared_ptr<TLSCALoader> CACerts;  // absent: the system roots
  std::shared_ptr<TLSPKLoader> PKCert;   // absent: no client certificate
};

struct ClientConfig {
  Duration Timeout = std::chrono::seconds(30);
  Duration IdleConnTimeout = std::chrono::seconds(600);
  int MaxIdleConns = 32;
  std::shared_ptr<const TLSConfig> TLS;
  // When set, every connection is opened on this Unix socket, whatever host the URL names.
  std::string UnixSocket;
};

ClientConfig NewDefaultClientConfig();

struct TransportConfigEx {
  std::shared_ptr<const TLSConfig> TLSClientConfig;
  bool DisableKeepAlives = false;
  bool DisableCompression = false;
  int MaxIdleConns = 0;               // 0: 32
  Duration IdleConnTimeout{0};        // 0: 600 s
  Duration ResponseHeaderTimeout{0};  // 0: 30 s
  std::string UnixSocket;
};

// The connection side: pooled connections and TLS. Safe for concurrent use.
class Transport {
 public:
  struct Settings {
    std::shared_ptr<const TLSConfig> tls;
    bool disableKeepAlives = false;
    bool disableCompression = false;
    int maxIdleConns = 32;
    Duration idleConnTimeout = std::chrono::seconds(600);
    Duration responseHeaderTimeout = std::chrono::seconds(30);
    std::string unixSocket;
  };
  explicit Transport(Settings s);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Settings& settings() const { return s_; }
  // Sends the request; `timeout` (when > 0) bounds the whole exchange. The reply's body is
  // read whole before this returns. The request body is closed, whatever the outcome.
  Result<Response> RoundTrip(Request& req, Duration timeout);

 private:
  void* TakeHandle();
  void GiveBack(void* h);
  Settings s_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

std::shared_ptr<Transport> NewTransport(const ClientConfig& cfg = NewDefaultClientConfig());
std::shared_ptr<Transport> NewTransportEx(TransportConfigEx cfg);

class Client {
 public:
  Client(std::shared_ptr<Transport> t, Duration timeout) : t_(std::move(t)), timeout_(timeout) {}
  Result<Response> Do(Request& req) { return t_->RoundTrip(req, timeout_); }
  Duration timeout() const { return timeout_; }
  const Transport& transport() const { return *t_; }

 private:
  std::shared_ptr<Transport> t_;
  Duration timeout_;
};

Result<std::shared_ptr<Client>> NewClient(const ClientConfig& cfg = NewDefaultClientConfig());

// True for "localhost", 127.0.0.0/8 and ::1 (host without port, brackets allowed).
bool IsLoopbackHost(std::string_view host);
// The host part of "host:port", "[v6]:port" or a bare host.
std::string HostOnly(std::string_view hostport);

}  // namespace sentrel::httpx
