#pragma once
// The HTTP/1.1 server of the service, on Boost.Beast. Connections are served by a pool of
// worker threads that all run the one I/O context, so a handler runs on the thread that read
// its request; a handler that defers its reply (a held long-poll) leaves the thread free.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/handler.h"
#include "sentrel/internal/http/router/request.h"

namespace sentrel::http {

// What the server is told once a request's header is in, before any of its body is read.
struct Admission {
  // False: the body is not read; the handler chain runs with an empty body (it is expected to
  // refuse the request) and the connection closes after the reply.
  bool readBody = true;
  // Largest body this request may carry; a longer one gets 413.
  std::size_t bodyLimit = 64 * 1024 * 1024;
  // Optional: run on the request before its body is read (to keep what the decision found).
  std::function<void(Request&)> apply;
};
// Decides on a request from its header (the Request has no body yet; values put into its
// context reach the handler). `done` may be called later and from any thread, which lets a
// slow decision leave the I/O threads free; it must be called exactly once.
using Admit = std::function<void(Request& header, std::function<void(Admission)> done)>;

struct ServerOptions {
  // Time allowed to read a request's header, from its first byte.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(10);
  // Time a kept-alive connection may wait for its next request (and a new connection for its
  // first byte) before it is closed: idle connections would otherwise hold descriptors for ever.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // A body must arrive within bodyGrace plus one second per minBodyRate bytes received so far;
  // a client that sends a byte at a time is cut off. Replies go out in slices, each of which
  // must be taken within bodyGrace plus its size at minBodyRate: a client that reads nothing
  // is closed once the socket's buffers are full, and its reply freed.
  std::chrono::nanoseconds bodyGrace = std::chrono::seconds(10);
  std::size_t minBodyRate = 16 * 1024;
  // Largest header block (request line and fields). Beast stores a field in at most 65,535
  // bytes and throws beyond that, so this stays well below it.
  std::size_t headerLimit = 32 * 1024;
  // Bytes of request bodies held across all connections at once, counted as they arrive; a
  // request whose bytes would go past it gets 503. A slow upload holds what it sent, not what
  // it may send, so a few of them cannot lock out small pushes.
  std::size_t bodiesInFlightLimit = 256 * 1024 * 1024;
  // Worker threads; 0 picks one per usable CPU, at least 4, so that a few handlers blocked on
  // their databases do not stall the rest.
  unsigned workers = 0;
  // Largest request body accepted when no admission is set.
  std::size_t bodyLimit = 64 * 1024 * 1024;
  // Optional: the check between header and body.
  Admit admit;
  // Optional: where the server reports what it caught instead of letting it end the process.
  std::function<void(const std::string&)> onError;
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

  // The worker threads the server runs (its I/O threads).
  unsigned Workers() const;

  // Requests in progress (read and not yet answered), for tests and shutdown.
  int ActiveRequests() const;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" at its last colon (brackets around an IPv6 host allowed).
Err SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace sentrel::http
