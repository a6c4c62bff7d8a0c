/*
 * Supplies loopback peers with a TLS server context, a free port number, an HTTP request reader
 * and a threaded listener. The listener's constructor binds and starts an accepting thread, which
 * starts one more thread per connection to run serve_ and then close the descriptor. Those threads
 * share open_ and threads_ under lock_, while the stop flag and the connection count are atomic.
 * Stop joins the accepting thread before it touches the connections, so none can be added while it
 * ends them.
 */
#include "testpeers/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testpeers::loopback {

SSL_CTX* MakeServerContext(const std::string& certPem, const std::string& keyPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* certs = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    BIO_free(certs);
    SSL_CTX_free(ctx);
    throw std::runtime_error("certificate");
  }
  // The context holds its own reference to the leaf, so this one is dropped.
  // SSL_CTX_add0_chain_cert takes over each extra certificate instead, so the loop does not free
  // them.
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx, extra);
  BIO_free(certs);
  // The loop ends on a failed read at the end of the text, and the error it queues could be
  // mistaken for that of a later OpenSSL call.
  ERR_clear_error();
  BIO* key = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  if (pkey == nullptr || SSL_CTX_use_PrivateKey(ctx, pkey) != 1) {
    EVP_PKEY_free(pkey);
    SSL_CTX_free(ctx);
    throw std::runtime_error("key");
  }
  EVP_PKEY_free(pkey);
  return ctx;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  // The zeroed sin_port lets the kernel choose, and getsockname tells the choice; if a step fails,
  // port stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Use the same buffer for every request of a connection, since a read can bring in the start of
// the next one.
bool ReadHttpRequest(const std::function<int(char*, int)>& read, std::string& buffer, size_t limit, HttpRequest& out) {
  const auto more = [&]() {
    char chunk[16384];
    const int n = read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > limit || !more()) return false;
  }
  out.head = buffer.substr(0, headerEnd);
  out.lower = out.head;
  for (char& c : out.lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  const size_t cl = out.lower.find("\r\ncontent-length:");
  // Lowering the case keeps every position, so the offset found in lower also fits head; 17 is the
  // length of the searched text, line break and colon included. Without the header the length
  // stays 0.
  if (cl != std::string::npos) length = std::strtoul(out.head.c_str() + cl + 17, nullptr, 10);
  if (length > limit) return false;
  while (buffer.size() < headerEnd + 4 + length) {
    if (!more()) return false;
  }
  out.body = buffer.substr(headerEnd + 4, length);
  buffer.erase(0, headerEnd + 4 + length);
  const size_t space = out.head.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so 6 - 3 - 1 = 2 characters are taken: "/a".
  out.path = out.head.substr(space + 1, out.head.find(' ', space + 1) - space - 1);
  return true;
}

Listener::Listener(int port, std::function<void(int, int)> serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen");
  }
  socklen_t size = sizeof addr;
  // Read back because a port of 0 makes the kernel choose one.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Listener::~Listener() { Stop(); }

void Listener::AcceptLoop() {
  while (!stopping_.load()) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int id = ++connections_;
    std::lock_guard<std::mutex> l(lock_);
    open_.insert(fd);
    threads_.emplace_back([this, fd, id] {
      serve_(fd, id);
      // The lock is held through the close, so Stop cannot shut down a descriptor number that was
      // closed and given to something else.
      std::lock_guard<std::mutex> done(lock_);
      open_.erase(fd);
      ::close(fd);
    });
  }
}

void Listener::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each needs it to finish;
    // joining under it would deadlock.
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
  ::close(listener_);
}

}  // namespace testpeers::loopback
