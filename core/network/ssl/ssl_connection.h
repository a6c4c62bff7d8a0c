#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/rw_mutex.h"
#include "xml_rpc/transport/connection.h"

namespace Ostro::Ssl {

// A TLS failure as the transport's connection exception, carrying the error chain (with the
// OpenSSL queue as causes). Its status code is the error's code, never an HTTP status.
class ConnectionException : public XmlRpc::ConnectionException {
 public:
  explicit ConnectionException(const Common::Error& error);
  ~ConnectionException() override;
  const Common::Error& GetError() const { return error_; }

 private:
  Common::Error error_;
};

// Switches a socket to non-blocking mode for its lifetime.
class SocketNonBlock {
 public:
  explicit SocketNonBlock(int fd);
  ~SocketNonBlock();
  SocketNonBlock(const SocketNonBlock&) = delete;
  SocketNonBlock& operator=(const SocketNonBlock&) = delete;

 private:
  int fd_;
};

// TLS between the HTTP layer and the socket: a bounded TCP connect, SNI, resumption of the
// previous session, a bounded handshake, reads bounded in time and in total size, writes
// bounded in time. The context
// (trusted roots, host-name check) comes from CreateContextWithSystemCertificates. Another
// thread may close() the connection while a request uses it: every operation works on its own
// reference to the TLS object.
class SslConnection : public XmlRpc::TcpIpConnection {
 public:
  static constexpr unsigned long kNoReadLimit = ~0ul;
  static constexpr unsigned int kConnectLimitMs = 90000;
  static constexpr unsigned int kHandshakeWaits = 50;
  static constexpr unsigned int kHandshakeWaitMs = 100;
  static constexpr unsigned int kReadDeadlineSeconds = 90;
  static constexpr unsigned int kWriteDeadlineSeconds = 90;
  static const unsigned int ServerSessionIDContext;
  static const unsigned int ServerAuthSessionIDContext;

  SslConnection(bool server, const std::string& domain, unsigned int port, const std::shared_ptr<SSL_CTX>& context,
                unsigned long readLimit);
  SslConnection(SslConnection& other);
  ~SslConnection() override;

  void close() override;
  void open() override;
  bool accept(int timeout) override;
  std::string getInterfaceName() const override { return "ssl"; }
  void cut() override;
  long low_level_write(const char* data, long length) override;
  long low_level_read(char* buffer, long length) override;
  bool hasPendingInput() const override;
  XmlRpc::TcpIpConnection* makeClone() override { return new SslConnection(*this); }

  // Whether the last handshake resumed the saved session.
  bool SessionReused() const;
  // The bound of the TCP connect in open(); tests shorten it.
  void setConnectLimitMs(unsigned int limit) { connectLimitMs_ = limit; }
  // How long one read may keep waiting for the peer; tests shorten it.
  void setReadDeadlineMs(unsigned int deadline) { readDeadlineMs_ = deadline; }
  // How long one write may keep waiting for a peer that does not read; tests shorten it.
  void setWriteDeadlineMs(unsigned int deadline) { writeDeadlineMs_ = deadline; }

 protected:
  void prepareOpenedConnection() override;

 private:
  void Init();
  void InitializeCTX();
  std::shared_ptr<SSL> ResetObject(SSL* ssl);
  std::shared_ptr<SSL_SESSION> ResetSession(SSL_SESSION* session);
  std::shared_ptr<SSL> CurrentObject() const;
  std::shared_ptr<SSL> CreateSSL();

  std::shared_ptr<SSL_CTX> context_;
  std::shared_ptr<SSL> ssl_;
  std::shared_ptr<SSL_SESSION> session_;
  mutable Common::RWMutex lock_;
  unsigned long readLimit_;
  unsigned long bytesRead_ = 0;
  unsigned int connectLimitMs_ = kConnectLimitMs;
  unsigned int readDeadlineMs_ = kReadDeadlineSeconds * 1000;
  unsigned int writeDeadlineMs_ = kWriteDeadlineSeconds * 1000;
};

}  // namespace Ostro::Ssl
