#pragma once
// Runs handlers that wait on their databases on a bounded pool of their own, off the server's
// I/O threads, so that the health check and the other light routes keep answering whatever
// the heavy ones do. A request the pool cannot take (too many waiting) gets 503 with
// Retry-After at once; one that waited past its bound gets the same.
//
// Reads (GET, HEAD) are further bounded: only a few run at once, and none starts while the
// large replies already made but not yet taken by their clients hold more than a budget, so
// that clients that never read cannot make the process hold a list for each of them. A reply
// counts against that budget until its last byte is written or its connection is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sentrel/internal/http/router/handler.h"

namespace sentrel::http {

struct OffloadOptions {
  unsigned workers = 8;
  // Requests taken at once, running or waiting; beyond it 503.
  std::size_t inFlightLimit = 64;
  // Reads running at once.
  unsigned readers = 2;
  // Bytes of large replies held at once before reads wait.
  std::size_t heldLimit = 32 * 1024 * 1024;
  // A reply from this size on counts against heldLimit.
  std::size_t largeReply = 1024 * 1024;
  // Longest wait for a worker; then 503.
  std::chrono::milliseconds maxWait = std::chrono::seconds(10);
  // Requests that may run on the thread they arrived on (an I/O thread) at once, when nothing
  // waits before them: a handoff costs a light request more than its work, and a bound well
  // below the I/O threads leaves the rest of them answering.
  unsigned inlineLimit = 0;
  // Seconds a refused client is told to wait.
  int retryAfter = 1;
  // Routes that run where they are (they hold no database: a long-poll).
  std::function<bool(const Request&)> runInline;
};

class Offload {
 public:
  explicit Offload(OffloadOptions opts = {});
  // Refuses what still waits and joins the workers.
  ~Offload();
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // The middleware: the handler inside it runs on the pool. It must not defer its reply.
  Middleware AsMiddleware();

  // Bytes of large replies not yet taken by their clients, and requests taken and not done.
  std::size_t Held() const;
  std::size_t InFlight() const;

 public:
  struct Core;

 private:
  // Shared with the workers and with the replies that count against the budget, which may
  // outlive this object.
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace sentrel::http
