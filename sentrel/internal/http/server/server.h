#pragma once
// The HTTP/1.1 server of the service, on Boost.Beast. Connections are served by a pool of
// worker threads that all run the one I/O context, so a handler runs on the thread that read
// its request; a handler that defers its reply (a held long-poll) leaves the thread free.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/handler.h"

namespace sentrel::http {

struct ServerOptions {
  // Time allowed to read a request's header, from the first byte (or from the end of the
  // previous reply on a kept-alive connection).
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(10);
  // Worker threads; 0 picks one per usable CPU, at least 4, so that a few handlers blocked on
  // their databases do not stall the rest.
  unsigned workers = 0;
  // Largest request body accepted.
  std::size_t bodyLimit = 64 * 1024 * 1024;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetHandler(Handler h);
  void SetAddress(std::string addr);
  const std::string& Address() const;

  // Opens the listener on the address ("host:port", "[v6]:port", ":port" for every address).
  Err Listen();
  // The bound port (0 before Listen).
  int Port() const;
  // Serves until Shutdown; an end caused by Shutdown is no error.
  Err Serve();

  // Stops accepting, closes idle connections, waits for active requests up to the deadline,
  // then closes what is left. Returns an error when the deadline cut requests off.
  Err Shutdown(std::chrono::nanoseconds deadline);

  // Requests in progress (read and not yet answered), for tests and shutdown.
  int ActiveRequests() const;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" at its last colon (brackets around an IPv6 host allowed).
Err SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace sentrel::http
