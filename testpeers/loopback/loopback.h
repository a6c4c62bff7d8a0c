#pragma once
// What the loopback peers share: a TLS server context from PEM texts, a listener on
// 127.0.0.1 that serves each connection on a thread of its own, a free port, and reading a
// file whole.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testpeers::loopback {

// The chain (leaf first) and its key; throws std::runtime_error. The caller frees it.
SSL_CTX* MakeServerContext(const std::string& certPem, const std::string& keyPem);

std::string ReadFile(const std::string& path);

// A loopback port nobody listens on at the moment (0 when none could be found), for a peer that
// must be named before it starts.
int FreePort();

// One HTTP/1.1 request: its head (request line and headers, without the blank line), the
// head in lower case, its path and its Content-Length body.
struct HttpRequest {
  std::string head;
  std::string lower;
  std::string path;
  std::string body;
};

// Reads the next request through read (a read of the stream: bytes read, 0 or less at its
// end); buffer keeps what arrived after it. False when the stream ended first or the request
// is larger than limit.
bool ReadHttpRequest(const std::function<int(char*, int)>& read, std::string& buffer, size_t limit, HttpRequest& out);

class Listener {
 public:
  // serve(fd, id) runs on a thread of its own per accepted connection (id 1 for the first);
  // the listener closes fd after it returns.
  Listener(int port, std::function<void(int fd, int id)> serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  bool Stopping() const { return stopping_.load(); }
  // Ends the accepting, shuts every open connection down and waits for the threads.
  void Stop();

 private:
  void AcceptLoop();

  std::function<void(int, int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testpeers::loopback
