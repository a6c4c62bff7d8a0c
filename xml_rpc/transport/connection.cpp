/*
 * Carries bytes over TCP sockets and reports socket failures as ConnectionException. A client gets
 * its socket in open(), which connects, runs the connect step and then the prepare hook; a server
 * binds in its constructor and takes a peer's socket in accept(). Both end up in the atomic
 * handle_, which low-level reads and writes load afresh on entry and where -1 means closed.
 * Closing swaps -1 in before it closes, so when two threads race to close, one of them gets the
 * descriptor.
 */
#include "xml_rpc/transport/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace XmlRpc {

// Defined out of line so that the vtable and type information have one home, which common C++ ABIs
// place with the first such virtual function.
Exception::~Exception() = default;
ConnectionException::~ConnectionException() = default;
Connection::~Connection() = default;

void Connection::write(const char* data, long length) {
  while (length > 0) {
    const long written = low_level_write(data, length);
    // A result of 0 counts as a failure too, since the loop would otherwise spin without progress.
    // With 10 bytes to send and 6 taken, data moves on by 6 and the next call gets the other 4.
    if (written <= 0) throw ConnectionException(SystemError, "Could not write to the peer", 500);
    data += written;
    length -= written;
  }
}

namespace {

// Reads errno, so it has to run right after the failing call, before close() or freeaddrinfo() can
// change it.
std::string SystemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TcpIpConnection::TcpIpConnection(bool server, const std::string& host, unsigned int port)
    : server_(server), host_(host), port_(port) {
  if (!server_) return;
  // The listening socket is made at once, so that a server on port 0 can report its port.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // A null host together with AI_PASSIVE yields the wildcard address, so an empty host listens on
  // every interface.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw ConnectionException(SystemError, "Could not resolve " + host, 500);
  }
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    const std::string text = SystemText("Could not listen");
    // The destructor does not run when a constructor throws, so the descriptor and the address
    // list are released by hand.
    if (fd >= 0) ::close(fd);
    freeaddrinfo(found);
    throw ConnectionException(SystemError, text, 500);
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    // With port 0 the kernel has picked the port; it is read back in network byte order from the
    // structure of the bound family.
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  listener_ = fd;
}

// Atomics cannot be copied, so handle_ and listener_ keep their default of -1. Calling accept() on
// the copy of a server therefore returns false at once.
TcpIpConnection::TcpIpConnection(const TcpIpConnection& other)
    : Connection(other), server_(other.server_), host_(other.host_), port_(other.port_), noDelay_(other.noDelay_) {}

TcpIpConnection::~TcpIpConnection() {
  const int fd = handle_.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void TcpIpConnection::applySocketOptions(int fd) const {
  timeval tv{};
  // The timeout is read here, once per connected or accepted socket: a later setTimeout() takes
  // effect with the next one. Zero makes the socket block without limit.
  tv.tv_sec = getTimeout();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int on = noDelay_ ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TcpIpConnection::connectSocket() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  const int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw ConnectionException(SystemError, "Could not resolve " + host_ + ": " + gai_strerror(rc), 500);
  }
  std::string failure = "Could not connect to " + host_ + ":" + service;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The descriptor is published before the connect, so that a connect that hangs can be
    // ended from another thread with shutdown().
    handle_.store(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      applySocketOptions(fd);
      freeaddrinfo(found);
      return;
    }
    // Each failed address appends its error to the text, so the final message lists them in the
    // order tried.
    failure = SystemText(failure.c_str());
    int expected = fd;
    // The socket is closed here only if handle_ still holds it; when another thread has already
    // swapped it out, that thread closes it.
    if (handle_.compare_exchange_strong(expected, -1)) ::close(fd);
  }
  freeaddrinfo(found);
  throw ConnectionException(SystemError, failure, 500);
}

void TcpIpConnection::doConnect() {
  connecting_.store(true);
  connecting_.store(false);
}

void TcpIpConnection::open() {
  if (isOpen()) close();
  connectSocket();
  doConnect();
  prepareOpenedConnection();
}

void TcpIpConnection::close() {
  const int fd = handle_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TcpIpConnection::cut() { handle_.store(-1); }

bool TcpIpConnection::accept(int timeout) {
  if (listener_ < 0) return false;
  pollfd p{listener_, POLLIN, 0};
  // poll() counts milliseconds, so 5 becomes 5000; a negative timeout waits without limit.
  const int ready = ::poll(&p, 1, timeout < 0 ? -1 : timeout * 1000);
  if (ready <= 0) return false;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  applySocketOptions(fd);
  // The previous peer is dropped only once a new one has been accepted, so a timed-out wait leaves
  // it connected.
  close();
  handle_.store(fd);
  return true;
}

long TcpIpConnection::low_level_write(const char* data, long length) {
  const int fd = handle_.load();
  if (fd < 0) throw ConnectionException(SystemError, "Write on a closed connection", 500);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    throw ConnectionException(SystemError, SystemText("Could not write"), 500);
  }
}

long TcpIpConnection::low_level_read(char* buffer, long length) {
  const int fd = handle_.load();
  if (fd < 0) throw ConnectionException(SystemError, "Read on a closed connection", 500);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // SO_RCVTIMEO reports an expired wait this way on a blocking socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      throw ConnectionException(SystemError, "Timeout while reading", 500);
    }
    throw ConnectionException(SystemError, SystemText("Could not read"), 500);
  }
}

}  // namespace XmlRpc
