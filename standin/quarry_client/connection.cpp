/*
 * Opens TLS connections to a host and port and moves exact byte counts over them, built so that a
 * socket that is not ready suspends the coroutine instead of the thread. Open connects TCP,
 * attaches a BIO that gathers outgoing records, and drives the handshake; WriteAll and ReadExact
 * then loop over the OpenSSL calls. Each of those loops hands a failed call to Retry, which either
 * waits for the socket and returns 0, meaning "call again", or returns a negative code. Since
 * written bytes may still sit in the BIO, Flush has to run before the peer can be expected to
 * answer. The waits are bounded by the current coroutine's context.
 */
#include "standin/quarry_client/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quarry_impl {

// Splits "host", "host:port", "[v6]" or "[v6]:port". For "[::1]:8" the bracket closes at index 4,
// so the host is "::1" and the rest ":8", giving port 8. Two or more colons without brackets are
// taken as a bare IPv6 address, which then cannot carry a port. On failure `out` may be partly
// filled.
bool ParseAddress(const std::string& address, int default_port, Endpoint& out) {
  out = Endpoint{};
  std::string rest;
  if (address.empty()) return false;
  if (address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close == 1) return false;
    out.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    size_t colon = address.find(':');
    if (colon != std::string::npos && address.find(':', colon + 1) != std::string::npos) {
      out.host = address;  // a bare IPv6 address
    } else {
      out.host = address.substr(0, colon);
      if (colon != std::string::npos) rest = address.substr(colon);
    }
  }
  if (out.host.empty()) return false;
  if (rest.empty()) {
    out.port = default_port;
    return true;
  }
  // `rest` still includes its colon: a lone ":" is refused, and at most five digits pass (":65535"
  // is 6 characters), so the sum below stays under 100000 and cannot overflow an int.
  if (rest.size() < 2 || rest.size() > 6) return false;
  int port = 0;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    port = port * 10 + (rest[i] - '0');
  }
  if (port <= 0 || port > 65535) return false;
  out.port = port;
  return true;
}

// Drains the thread's OpenSSL error queue into a single code, so nothing stale is left for the
// next call. A recognised reason overrides what came before it, while an unrecognised one only
// replaces the initial -PYLON_ENET: "revoked" followed by an unknown reason stays revoked. An
// empty queue yields -PYLON_ENET, which Retry relies on. `ssl` may be null.
int TlsFailureCode(SSL* ssl) {
  int code = -PYLON_ENET;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) continue;
    switch (ERR_GET_REASON(e)) {
      case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        code = -PYLON_ECERT_REVOKED;
        break;
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        code = -PYLON_ECERT_EXPIRED;
        break;
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        code = -PYLON_ECERT_UNKNOWN_CA;
        break;
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        code = -PYLON_ECERT_REJECTED;
        break;
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        code = -PYLON_ECONNRESET;  // the peer closed without a word
        break;
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        code = -PYLON_ESERVER_CERT;
        break;
      default:
        if (code == -PYLON_ENET) code = -PYLON_EPROTO;
    }
  }
  // A failure known only as a protocol error is reported as a server certificate problem when
  // verification recorded one.
  if (ssl && code == -PYLON_EPROTO && SSL_get_verify_result(ssl) != X509_V_OK) code = -PYLON_ESERVER_CERT;
  return code;
}

namespace {

// Tries the resolved addresses in order until one connects. On success the caller owns the
// non-blocking socket in `fd_out`; on failure `fd_out` is untouched and no socket stays open.
int ConnectTcp(const Endpoint& ep, int& fd_out, pylon_netaddr& peer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string port = std::to_string(ep.port);
  if (getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -PYLON_ENET;
  int rc = -PYLON_ENET;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      r = pylon_co_wait_fd(fd, POLLOUT);
      if (r < 0) {
        close(fd);
        rc = r;
        break;  // the context ended: no further address either
      }
      // Writability only says that the attempt has ended, also when it was refused; SO_ERROR holds
      // the outcome.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
    }
    if (r != 0) {
      close(fd);
      continue;
    }
    peer = pylon_netaddr{};
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      peer.family = AF_INET;
      peer.port = ntohs(sin->sin_port);
      memcpy(peer.addr, &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      peer.family = AF_INET6;
      peer.port = ntohs(sin6->sin6_port);
      peer.scope = sin6->sin6_scope_id;
      memcpy(peer.addr, &sin6->sin6_addr, 16);
    }
    fd_out = fd;
    rc = 0;
    break;
  }
  freeaddrinfo(res);
  return rc;
}

// MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that would
// end the process. The retry flag is what lets OpenSSL report "want write" instead of a failure.
int BioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// The descriptor itself is stored in the BIO's data pointer, so there is nothing to allocate or
// free. The close flag in `num` is ignored: closing the socket stays with the caller.
long BioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(b)) return -1;
      if (ptr) *static_cast<int*>(ptr) = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      return static_cast<long>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    // Nothing is buffered here, so a flush has succeeded already; OpenSSL needs a positive answer
    // to go on with a handshake.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      (void)num;
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 0);
  return 1;
}

// The client's own socket BIO gathers the records OpenSSL writes one by one (16 KiB of data
// each at most) and hands them to the kernel in larger sends: on loopback and fast links every
// send runs the whole transmit path and wakes the receiver, so a 256 KiB request in 16 sends
// costs several times the CPU of one in a few. Nothing stays behind unsent: OpenSSL flushes at
// the end of every handshake flight, and the connection flushes after every request it writes
// and before it waits for the peer.
constexpr size_t kGatherBytes = 256 * 1024;

// Bytes from `sent` to the end of `out` are still owed to the kernel. The BIO owns this object:
// GatheringSocketBio allocates it and GatherDestroy deletes it.
struct GatherState {
  int fd = -1;
  std::vector<char> out;
  size_t sent = 0;  // of `out`, already with the kernel
};

GatherState* Gather(BIO* b) { return static_cast<GatherState*>(BIO_get_data(b)); }

// Sends what is gathered: 1 when nothing is left, -1 with the retry flag when the socket is
// full, -1 on failure.
int GatherFlush(BIO* b) {
  BIO_clear_retry_flags(b);
  GatherState* g = Gather(b);
  // A partial send only advances `sent`, so a later call resumes at the first unsent byte.
  while (g->sent < g->out.size()) {
    ssize_t n = send(g->fd, g->out.data() + g->sent, g->out.size() - g->sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
      return -1;
    }
    g->sent += static_cast<size_t>(n);
  }
  g->out.clear();
  g->sent = 0;
  return 1;
}

// Copies the record and reports it written in full, even if the socket is full. With 250000 bytes
// gathered, a 16000-byte record makes 266000, past the 262144 limit, and starts a flush; if the
// kernel takes 100000, the other 166000 wait for a later flush. Only when the limit is already
// reached and flushing does not get below it is the record refused with -1, and nothing of it is
// kept.
int GatherWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  GatherState* g = Gather(b);
  if (size <= 0) return 0;
  // Full: what is gathered goes first, and a socket that takes none of it holds the caller.
  if (g->out.size() - g->sent >= kGatherBytes && GatherFlush(b) < 0 && g->out.size() - g->sent >= kGatherBytes)
    return -1;
  if (g->sent > 0 && g->sent == g->out.size()) {
    g->out.clear();
    g->sent = 0;
  }
  g->out.insert(g->out.end(), data, data + size);
  if (g->out.size() - g->sent >= kGatherBytes) (void)GatherFlush(b);  // a full socket keeps it gathered
  // The flush above may have set the retry flag, which must not accompany a successful write.
  BIO_clear_retry_flags(b);
  return size;
}

long GatherCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return GatherFlush(b) > 0 ? 1 : 0;
    // Connection::Flush uses the write count to see whether anything is left to send. Reads are
    // not buffered, so the read count is 0.
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: {
      GatherState* g = Gather(b);
      return cmd == BIO_CTRL_WPENDING && g ? static_cast<long>(g->out.size() - g->sent) : 0;
    }
    case BIO_C_GET_FD: {
      GatherState* g = Gather(b);
      if (!g) return -1;
      if (ptr) *static_cast<int*>(ptr) = g->fd;
      return g->fd;
    }
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_DUP:
      return 1;
    default:
      (void)num;
      return 0;
  }
}

int GatherRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = recv(Gather(b)->fd, data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  // This mark, read back through BIO_CTRL_EOF, lets OpenSSL tell a closed stream from a failed
  // read.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// Drops bytes that are still gathered, without sending them.
int GatherDestroy(BIO* b) {
  delete Gather(b);
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

// A socket BIO that gathers records as above and sends with MSG_NOSIGNAL. It does not own the
// socket.
BIO* GatheringSocketBio(int fd) {
  // The method table is built once, on first use, and shared by all later BIOs; initialisation of
  // a function-level static is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quarry gathering socket");
    BIO_meth_set_write(m, GatherWrite);
    BIO_meth_set_read(m, GatherRead);
    BIO_meth_set_ctrl(m, GatherCtrl);
    BIO_meth_set_destroy(m, GatherDestroy);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (!b) return nullptr;
  auto* g = new GatherState;
  g->fd = fd;
  g->out.reserve(kGatherBytes + 16 * 1024 + 256);  // a full gather plus one record and its framing
  BIO_set_data(b, g);
  BIO_set_init(b, 1);
  return b;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

BIO* NoSignalSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quarry socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // BIO_set_fd arrives in BioCtrl as BIO_C_SET_FD, which also marks the BIO as initialised.
  if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

// Returns 0 with a connection whose handshake is complete, or a negative code with `out`
// unchanged. It must run on a coroutine, whose context limits both connecting and the handshake.
int Connection::Open(SSL_CTX* ctx, const Endpoint& ep, std::unique_ptr<Connection>& out) {
  int fd = -1;
  pylon_netaddr peer;
  if (int rc = ConnectTcp(ep, fd, peer)) return rc;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    close(fd);
    return -PYLON_ENOMEM;
  }
  // From here the Connection owns both the socket and the SSL object, so the early returns below
  // need no clean-up of their own.
  std::unique_ptr<Connection> c(new Connection(fd, ssl));
  c->peer_ = peer;
  BIO* bio = GatheringSocketBio(fd);
  if (!bio) return -PYLON_ENOMEM;
  // Passing the same BIO for reading and writing hands over a single reference; SSL_free releases
  // it, and the gathered state with it.
  SSL_set_bio(ssl, bio, bio);
  // The name is always checked: a certificate for another host is as bad as a forged one.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A pattern such as "*.example.com" still matches, but "w*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is compared with the certificate's IP entries and sent without SNI, which carries
  // only DNS names.
  if (IsIpAddress(ep.host)) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str())) return -PYLON_EINVAL;
  } else {
    SSL_set_tlsext_host_name(ssl, ep.host.c_str());
    if (!X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0)) return -PYLON_EINVAL;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int rc = c->Retry(r);
    if (rc < 0) return rc;
  }
  out = std::move(c);
  return 0;
}

Connection::~Connection() {
  if (ssl_) SSL_free(ssl_);  // no close_notify: the peer may be gone and nobody waits for it
  if (fd_ >= 0) close(fd_);
}

// Takes the result of an SSL call that just failed. Call it on the same thread before any other
// OpenSSL call, because SSL_get_error also looks at the thread's error queue. After a 0 the caller
// must repeat the call with the same arguments.
int Connection::Retry(int r) {
  int err = SSL_get_error(ssl_, r);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      // Whatever the peer needs before it answers must be on its way first.
      if (int rc = Flush()) return rc;
      return pylon_co_wait_fd(fd_, POLLIN);
    case SSL_ERROR_WANT_WRITE:
      return pylon_co_wait_fd(fd_, POLLOUT);
    case SSL_ERROR_ZERO_RETURN:
      // The peer ended the TLS session in order, yet the caller still wanted data, so it counts as
      // a lost connection.
      ERR_clear_error();
      return -PYLON_ECONNRESET;
    case SSL_ERROR_SYSCALL: {
      int code = TlsFailureCode(ssl_);
      // An empty error queue here means the socket itself failed or closed, so the general network
      // code becomes a reset.
      return code == -PYLON_ENET ? -PYLON_ECONNRESET : code;
    }
    default:
      return TlsFailureCode(ssl_);
  }
}

// Waits until the gathered bytes are with the kernel, which does not mean that the peer has
// received them.
int Connection::Flush() {
  BIO* bio = SSL_get_wbio(ssl_);
  while (BIO_wpending(bio) > 0) {
    if (BIO_flush(bio) > 0) break;
    // Without the retry flag the send failed for good, and waiting for writability would not help.
    if (!BIO_should_retry(bio)) return -PYLON_ECONNRESET;
    if (int rc = pylon_co_wait_fd(fd_, POLLOUT)) return rc;
  }
  return 0;
}

// With `more` set, the tail may stay gathered so that the next write joins it; it leaves with a
// later flush, at the latest when a read has to wait. After a failure part of the data may have
// been sent.
int Connection::WriteAll(const void* data, size_t size, bool more) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t done = 0;
    int r = SSL_write_ex(ssl_, p, size, &done);
    if (r == 1) {
      p += done;
      size -= done;
      // Counts plaintext accepted by OpenSSL, not bytes on the wire.
      sent += done;
      continue;
    }
    if (int rc = Retry(r); rc < 0) return rc;
  }
  return more ? 0 : Flush();
}

// Fills the whole buffer or fails; a close by the peer midway is an error, and the bytes read
// until then are already in `data` and in `received`. A size of 0 returns at once without touching
// the connection.
int Connection::ReadExact(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    size_t done = 0;
    int r = SSL_read_ex(ssl_, p, size, &done);
    if (r == 1) {
      p += done;
      size -= done;
      received += done;
      continue;
    }
    if (int rc = Retry(r); rc < 0) return rc;
  }
  return 0;
}

}  // namespace quarry_impl
