/*
 * Carries the HTTP transport's bytes over TLS on a TCP socket. A client's open() runs the TCP
 * connect on a helper thread, then does the handshake in prepareOpenedConnection(); a server does
 * both in accept(). After that low_level_write() and low_level_read() pass data through the SSL
 * object, and close() keeps a client's session for the next handshake to resume. The lock guards
 * just the two pointers ssl_ and session_, not the OpenSSL calls made on them. OpenSSL's error
 * queue belongs to the thread and SSL_get_error consults it, so each exchange starts by clearing
 * it.
 */
#include "core/network/ssl/ssl_connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>

#include "core/common/cancel.h"
#include "core/common/event.h"
#include "core/common/message_table.h"
#include "core/common/thread.h"
#include "core/network/ssl/ssl_errors.h"

namespace Ostro::Ssl {

namespace {

std::string OuterText(const Common::Error& error) { return Common::ToStdString(error.Text()); }

// withCause moves OpenSSL's queue under the error. It is false where OpenSSL did not fail, as with
// a missing object, a passed read limit or a timed-out connect, so that no unrelated entry appears
// as the cause.
[[noreturn]] void Fail(const Common::LineTag& tag, unsigned int code, const TextFromMessageFile& text, bool withCause) {
  Common::Error error(tag, code, GetTextFromMessageFile(text));
  if (withCause) error.AddSuberror(MakeSslError(tag));
  throw ConnectionException(error);
}

// How often the connect's wait looks at the process's cancel.
constexpr unsigned int kCancelCheckMs = 50;

// Fails as cancelled once the process's cancel stands: what the wait ended with is its doing.
void FailIfCancelled(const Common::LineTag& tag) {
  if (!Common::Cancel::Requested()) return;
  // The interrupted exchange may have queued errors, which would otherwise be taken for those of
  // the next operation on this thread.
  ERR_clear_error();
  throw ConnectionException(
      Common::Error(tag, kCancelledError, Common::ToString(Common::Cancel::kCancelledText).c_str()));
}

// For the span of one exchange with the peer: the process's cancel shuts the socket down, so
// that a read or write waiting on it returns at once.
class ShutDownOnCancel {
 public:
  explicit ShutDownOnCancel(int fd)
      : hook_([fd] {
          // The socket is shut down but not closed: waiting calls return, while the descriptor
          // number stays taken and cannot pass to another file in the meantime.
          if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
        }) {}

 private:
  Common::Cancel::Hook hook_;
};

// Lives on the stack of open() while the connect thread uses it, so open() has to join that thread
// on every way out. The thread stores failure before it sets done, and open() reads it after the
// join.
struct ConnectJob {
  XmlRpc::TcpIpConnection* connection;
  void (*connect)(XmlRpc::TcpIpConnection*);
  std::exception_ptr failure;
  Event done{true, false};
};

}  // namespace

// The base class gets the text and code of the outermost error; the whole chain is kept in error_.
ConnectionException::ConnectionException(const Common::Error& error)
    : XmlRpc::ConnectionException(XmlRpc::SystemError, OuterText(error), static_cast<int>(error.Code())),
      error_(error) {}
ConnectionException::~ConnectionException() = default;

SocketNonBlock::SocketNonBlock(int fd) : fd_(fd) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketNonBlock::~SocketNonBlock() {
  // The flags are read afresh, so changes made to others in the meantime survive. The socket is
  // left in blocking mode whatever it was in before.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

// OpenSSL takes a session id context as raw bytes, so the address and size of these constants are
// passed, not their values.
const unsigned int SslConnection::ServerSessionIDContext = 1;
const unsigned int SslConnection::ServerAuthSessionIDContext = 2;

SslConnection::SslConnection(bool server, const std::string& domain, unsigned int port,
                             const std::shared_ptr<SSL_CTX>& context, unsigned long readLimit)
    : XmlRpc::TcpIpConnection(server, domain, port), context_(context), readLimit_(readLimit) {
  Init();
}

// The copy shares the TLS object and the session with the original but has a lock of its own. The
// original's lock is held so that both pointers are read together while another thread may be
// replacing them.
SslConnection::SslConnection(SslConnection& other)
    : XmlRpc::TcpIpConnection(other),
      context_(other.context_),
      readLimit_(other.readLimit_),
      bytesRead_(other.bytesRead_),
      connectLimitMs_(other.connectLimitMs_),
      readDeadlineMs_(other.readDeadlineMs_),
      writeDeadlineMs_(other.writeDeadlineMs_) {
  other.lock_.LockForReading();
  ssl_ = other.ssl_;
  session_ = other.session_;
  other.lock_.UnlockAfterReading();
}

SslConnection::~SslConnection() = default;

void SslConnection::Init() {
  ResetSession(nullptr);
  InitializeCTX();
}

// Leaves the connection without a TLS object, so reads and writes fail until a handshake makes a
// new one. Both constructing from a context and cut() come through here.
void SslConnection::InitializeCTX() {
  if (!context_) Fail(COMMON_LINE_TAG, kCreateContextError, TEXT_ERROR_OSTRO_XMLRPC_CREATE_SSL_CONTEXT_ERROR, false);
  ResetObject(nullptr);
  if (isServerMode()) {
    if (SSL_CTX_set_session_id_context(context_.get(), reinterpret_cast<const unsigned char*>(&ServerSessionIDContext),
                                       sizeof ServerSessionIDContext) < 1) {
      Fail(COMMON_LINE_TAG, kCreateSessionError, TEXT_ERROR_OSTRO_XMLRPC_CREATE_SSL_SESSION_ERROR, true);
    }
  }
}

// Takes ownership of the raw object, and null just drops the current one. SSL_free runs when the
// last holder lets go, which may be an operation still under way on another thread.
std::shared_ptr<SSL> SslConnection::ResetObject(SSL* ssl) {
  std::shared_ptr<SSL> wrapped;
  if (ssl != nullptr) wrapped = std::shared_ptr<SSL>(ssl, SSL_free);
  lock_.LockForWriting();
  ssl_ = wrapped;
  lock_.UnlockAfterWriting();
  return wrapped;
}

// Takes over one reference to the session, so the caller must own the one it passes.
std::shared_ptr<SSL_SESSION> SslConnection::ResetSession(SSL_SESSION* session) {
  std::shared_ptr<SSL_SESSION> wrapped;
  if (session != nullptr) wrapped = std::shared_ptr<SSL_SESSION>(session, SSL_SESSION_free);
  lock_.LockForWriting();
  session_ = wrapped;
  lock_.UnlockAfterWriting();
  return wrapped;
}

std::shared_ptr<SSL> SslConnection::CurrentObject() const {
  lock_.LockForReading();
  std::shared_ptr<SSL> copy = ssl_;
  lock_.UnlockAfterReading();
  return copy;
}

std::shared_ptr<SSL> SslConnection::CreateSSL() {
  std::shared_ptr<SSL> ssl = ResetObject(SSL_new(context_.get()));
  if (!ssl) Fail(COMMON_LINE_TAG, kCreateContextError, TEXT_ERROR_OSTRO_XMLRPC_CREATE_SSL_CONTEXT_ERROR, true);
  // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves the socket open,
  // and the transport closes it.
  if (SSL_set_fd(ssl.get(), getHandle()) != 1) {
    Fail(COMMON_LINE_TAG, kSetDescriptorError, TEXT_ERROR_OSTRO_XMLRPC_SSL_SET_DESCRIPTOR_ERROR, true);
  }
  if (isServerMode()) {
    // For this connection, this value replaces the one that InitializeCTX() set on the context.
    if (SSL_set_session_id_context(ssl.get(), reinterpret_cast<const unsigned char*>(&ServerAuthSessionIDContext),
                                   sizeof ServerAuthSessionIDContext) < 1) {
      Fail(COMMON_LINE_TAG, kCreateSessionError, TEXT_ERROR_OSTRO_XMLRPC_CREATE_SSL_SESSION_ERROR, true);
    }
  } else if (SSL_set_tlsext_host_name(ssl.get(), getServerDomain().c_str()) != 1) {
    Fail(COMMON_LINE_TAG, kCreateSessionError, TEXT_ERROR_OSTRO_XMLRPC_CREATE_SSL_SESSION_ERROR, true);
  }
  return ssl;
}

void SslConnection::open() {
  if (isOpen()) close();
  ConnectJob job;
  job.connection = this;
  // The plain TCP connect runs on a thread of its own, so that a connect that hangs is bounded.
  Common::Thread thread(
      [](void* argument) -> unsigned int {
        auto* j = static_cast<ConnectJob*>(argument);
        try {
          static_cast<SslConnection*>(j->connection)->connectSocket();
        } catch (...) {
          j->failure = std::current_exception();
        }
        j->done.Set();
        return 0;
      },
      &job);
  // The wait runs in slices of kCancelCheckMs so that a cancel is noticed soon. With a limit of
  // 300 ms that is about six slices of 50 ms.
  const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectLimitMs_);
  bool connected = false;
  while (!(connected = job.done.Wait(kCancelCheckMs)) && !Common::Cancel::Requested() &&
         std::chrono::steady_clock::now() < connectDeadline) {
  }
  if (!connected) {
    const int fd = getHandle();
    // The connect must be made to return before the join below, or open() would hang as long as
    // the connect does.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    XmlRpc::TcpIpConnection::close();
    thread.Wait();
    // The connect thread may have gone on to another address of the host meanwhile.
    XmlRpc::TcpIpConnection::close();
    // Asked first, so that a connect ended by the cancel is not reported as a timeout.
    FailIfCancelled(COMMON_LINE_TAG);
    Fail(COMMON_LINE_TAG, kStartClientError, TEXT_ERROR_OSTRO_XMLRPC_SSL_START_CLIENT_CONNECTION_ERROR, false);
  }
  thread.Wait();
  // A failure of the TCP connect itself, such as a refused port, reaches the caller as the
  // transport's own exception.
  if (job.failure) std::rethrow_exception(job.failure);
  doConnect();
  prepareOpenedConnection();
}

void SslConnection::prepareOpenedConnection() {
  std::shared_ptr<SSL> ssl = CreateSSL();
  lock_.LockForReading();
  std::shared_ptr<SSL_SESSION> saved = session_;
  lock_.UnlockAfterReading();
  if (saved) SSL_set_session(ssl.get(), saved.get());
  // Makes SSL_connect return with a retry request instead of blocking on a silent peer. Leaving
  // the function, by return or exception, restores blocking mode, in which the reads and writes
  // wait on the socket.
  SocketNonBlock nonBlocking(getHandle());
  ERR_clear_error();
  for (unsigned int waits = 0;; ++waits) {
    FailIfCancelled(COMMON_LINE_TAG);
    const int rc = SSL_connect(ssl.get());
    // Only 1 is a finished handshake; 0 is a failure that the peer ended.
    if (rc == 1) break;
    const int reason = SSL_get_error(ssl.get(), rc);
    const bool again =
        reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_X509_LOOKUP;
    // Attempts come at waits 0 to 50 with a sleep after each of the first 50, so a silent peer
    // costs about 50 × 100 ms = 5 s.
    if (!again || waits >= kHandshakeWaits) {
      Fail(COMMON_LINE_TAG, kStartClientError, TEXT_ERROR_OSTRO_XMLRPC_SSL_START_CLIENT_CONNECTION_ERROR, true);
    }
    Common::Sleep(kHandshakeWaitMs);
  }
}

// Returns false when the TCP accept yields no connection; a failed handshake throws instead. The
// handshake gets one attempt, with no retry.
bool SslConnection::accept(int timeout) {
  if (!XmlRpc::TcpIpConnection::accept(timeout)) return false;
  std::shared_ptr<SSL> ssl = CreateSSL();
  ERR_clear_error();
  if (SSL_accept(ssl.get()) != 1) {
    Fail(COMMON_LINE_TAG, kStartServerError, TEXT_ERROR_OSTRO_XMLRPC_SSL_START_SERVER_CONNECTION_ERROR, true);
  }
  bytesRead_ = 0;
  return true;
}

// Unlike close(), this makes no TLS shutdown and leaves the saved session as it was.
void SslConnection::cut() {
  XmlRpc::TcpIpConnection::cut();
  InitializeCTX();
  bytesRead_ = 0;
}

long SslConnection::low_level_write(const char* data, long length) {
  if (isConnecting()) return XmlRpc::TcpIpConnection::low_level_write(data, length);
  std::shared_ptr<SSL> ssl = CurrentObject();
  if (!ssl) Fail(COMMON_LINE_TAG, kWriteError, TEXT_ERROR_OSTRO_XMLRPC_SSL_WRITE_ERROR, false);
  // A peer that stops reading fills the socket's buffers; each wait of the socket ends at its
  // time-out, and the write as a whole gives up at its deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(writeDeadlineMs_);
  const ShutDownOnCancel cancel(getHandle());
  ERR_clear_error();
  for (;;) {
    // A retry has to repeat the same data and length, as OpenSSL requires after an unfinished
    // write.
    const int rc = SSL_write(ssl.get(), data, static_cast<int>(length));
    if (rc > 0) return rc;
    // After a cancel the shut-down socket looks like a network failure, so the cancel is checked
    // before the reason.
    FailIfCancelled(COMMON_LINE_TAG);
    // 0 and below are failures; only a retry request tries again, until the deadline.
    const int reason = SSL_get_error(ssl.get(), rc);
    const bool again = reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ;
    // The deadline is looked at only after a wait has ended. With a socket timeout of 1 s and a
    // deadline of 1.5 s, the write gives up at about 2 s.
    if (!again || std::chrono::steady_clock::now() >= deadline) {
      Fail(COMMON_LINE_TAG, kWriteError, TEXT_ERROR_OSTRO_XMLRPC_SSL_WRITE_ERROR, true);
    }
  }
}

long SslConnection::low_level_read(char* buffer, long length) {
  if (isConnecting()) return XmlRpc::TcpIpConnection::low_level_read(buffer, length);
  std::shared_ptr<SSL> ssl = CurrentObject();
  if (!ssl) Fail(COMMON_LINE_TAG, kReadError, TEXT_ERROR_OSTRO_XMLRPC_SSL_READ_ERROR, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readDeadlineMs_);
  const ShutDownOnCancel cancel(getHandle());
  ERR_clear_error();
  for (;;) {
    const int rc = SSL_read(ssl.get(), buffer, static_cast<int>(length));
    if (rc > 0) {
      bytesRead_ += static_cast<unsigned long>(rc);
      // The count runs over successive reads, and reaching the limit exactly is allowed. With a
      // limit of 100, reads of 60 and 40 pass and one more byte throws, although it is already in
      // the buffer.
      if (readLimit_ != kNoReadLimit && bytesRead_ > readLimit_) {
        Fail(COMMON_LINE_TAG, kReadLimitError, TEXT_ERROR_OSTRO_XMLRPC_READ_LIMIT_EXCEED_ERROR, false);
      }
      return rc;
    }
    FailIfCancelled(COMMON_LINE_TAG);
    const int reason = SSL_get_error(ssl.get(), rc);
    // A clean close by the peer (close_notify) is the end of the stream, not a failure.
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    const bool again = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
    if (!again || std::chrono::steady_clock::now() >= deadline) {
      Fail(COMMON_LINE_TAG, kReadError, TEXT_ERROR_OSTRO_XMLRPC_SSL_READ_ERROR, true);
    }
  }
}

bool SslConnection::hasPendingInput() const {
  if (isConnecting()) return XmlRpc::TcpIpConnection::hasPendingInput();
  std::shared_ptr<SSL> ssl = CurrentObject();
  // Bytes that OpenSSL has taken off the socket and decrypted no longer show up there, so its own
  // buffer is asked.
  return ssl && SSL_pending(ssl.get()) > 0;
}

void SslConnection::close() {
  std::shared_ptr<SSL> ssl = CurrentObject();
  if (ssl) {
    SSL_shutdown(ssl.get());
    // The session is taken here and not after the handshake because TLS 1.3 sends its tickets
    // later. SSL_get1_session adds the reference that ResetSession() takes over, and the TLS
    // object must still exist.
    if (!isServerMode()) ResetSession(SSL_get1_session(ssl.get()));
    XmlRpc::TcpIpConnection::close();
    ResetObject(nullptr);
  } else {
    XmlRpc::TcpIpConnection::close();
  }
  // Nothing of a failed shutdown is worth keeping for the next operation on this thread.
  ERR_clear_error();
}

bool SslConnection::SessionReused() const {
  std::shared_ptr<SSL> ssl = CurrentObject();
  return ssl && SSL_session_reused(ssl.get()) == 1;
}

}  // namespace Ostro::Ssl
