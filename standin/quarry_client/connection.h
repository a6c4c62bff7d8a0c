// One TLS connection of the storage client. Every wait (connect, handshake, reads, writes)
// goes through the coroutine runtime, so it gives the baton to the other coroutines and ends
// with the current context's code when its deadline passes or it is cancelled.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "standin/pylon_io/pylon_io.h"

namespace quarry_impl {

struct Endpoint {
  std::string host;  // name or address, without brackets
  int port = 0;
};

// Splits "host", "host:port" or "[v6]:port"; false for an empty or malformed address.
[[nodiscard]] bool ParseAddress(const std::string& address, int default_port, Endpoint& out);

class Connection {
 public:
  // Connects and completes the TLS handshake, verifying the server's chain and name. Codes:
  // -PYLON_ENET when nothing answers, -PYLON_ESERVER_CERT for a server that fails
  // verification, 401 to 404 (negated) when the server refuses our certificate by an alert.
  [[nodiscard]] static int Open(SSL_CTX* ctx, const Endpoint& ep, std::unique_ptr<Connection>& out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns once every byte is with the kernel, none gathered in the connection; with `more`,
  // the caller writes again before it waits for the peer, and the tail may stay gathered.
  [[nodiscard]] int WriteAll(const void* data, size_t size, bool more = false);
  [[nodiscard]] int ReadExact(void* data, size_t size);
  int fd() const { return fd_; }
  const pylon_netaddr& peer() const { return peer_; }

  uint64_t generation = 0;  // of the client's TLS settings it was made with
  uint64_t sent = 0;
  uint64_t received = 0;

 private:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // After an SSL call returned rc <= 0: waits when it wants I/O (0 to try again), else the code.
  [[nodiscard]] int Retry(int rc);
  // Sends what the connection's BIO has gathered, waiting while the socket is full.
  [[nodiscard]] int Flush();
  int fd_;
  SSL* ssl_;
  pylon_netaddr peer_{};
};

// The code of a failed TLS call from OpenSSL's error queue, which it clears.
int TlsFailureCode(SSL* ssl);

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone makes a write fail with EPIPE
// instead of raising SIGPIPE in whatever process uses the library. It does not own the socket.
BIO* NoSignalSocketBio(int fd);

}  // namespace quarry_impl
