#pragma once

#include <atomic>
#include <string>

#include "xml_rpc/transport/exception.h"

namespace XmlRpc {

// A byte stream to one peer. The HTTP layer reads and writes through the virtual low-level
// calls, so a TLS connection can sit between it and the socket.
class Connection {
 public:
  virtual ~Connection();

  virtual void open() = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // One write or read of the stream; a read of 0 means the peer closed. Failures throw
  // ConnectionException.
  virtual long low_level_write(const char* data, long length) = 0;
  virtual long low_level_read(char* buffer, long length) = 0;
  virtual bool hasPendingInput() const { return false; }

  // Writes every byte (several low-level writes when needed).
  void write(const char* data, long length);
  long read(char* buffer, long length) { return low_level_read(buffer, length); }

  // Seconds a single socket send or receive may block.
  void setTimeout(unsigned int seconds) { timeout_ = seconds; }
  unsigned int getTimeout() const { return timeout_; }

 private:
  unsigned int timeout_ = 10;
};

// A TCP connection. As a client it connects to host and port on open(); as a server (server
// true) it listens on host and port (0: a free one) and accept() takes the next peer.
class TcpIpConnection : public Connection {
 public:
  TcpIpConnection(bool server, const std::string& host, unsigned int port);
  // The copy has the other's settings but no socket of its own.
  TcpIpConnection(const TcpIpConnection& other);
  TcpIpConnection& operator=(const TcpIpConnection&) = delete;
  ~TcpIpConnection() override;

  // Connects the socket, runs the connect step and prepares the opened connection.
  void open() override;
  void close() override;
  bool isOpen() const override { return handle_.load() >= 0; }
  // Waits up to timeout seconds for a peer (server side); false when none came.
  virtual bool accept(int timeout);
  // Forgets the socket without closing it (its owner moved on to another object).
  virtual void cut();
  virtual std::string getInterfaceName() const { return "tcpip"; }
  virtual TcpIpConnection* makeClone() { return new TcpIpConnection(*this); }
  long low_level_write(const char* data, long length) override;
  long low_level_read(char* buffer, long length) override;

  void setTcpNoDelay(bool on) { noDelay_ = on; }
  int getHandle() const { return handle_.load(); }
  const std::string& getServerDomain() const { return host_; }
  // The peer's port for a client; the bound port for a server.
  unsigned int getPort() const { return port_; }
  bool isServerMode() const { return server_; }
  // True while the connect step runs: the stream is still plain bytes.
  bool isConnecting() const { return connecting_.load(); }

 protected:
  // The plain TCP connect of open(), for subclasses that run it on a thread of their own.
  void connectSocket();
  // The step between the TCP connect and the protocol (nothing to do for a direct connection).
  void doConnect();
  // Called once the socket is connected; the TLS connection runs its handshake here.
  virtual void prepareOpenedConnection() {}

 private:
  void applySocketOptions(int fd) const;

  bool server_;
  std::string host_;
  unsigned int port_;
  bool noDelay_ = false;
  std::atomic<int> handle_{-1};
  int listener_ = -1;
  std::atomic<bool> connecting_{false};
};

}  // namespace XmlRpc
