// The TLS layer against loopback peers: the account service's peer and a server-side
// SslConnection of our own.
#include "core/network/ssl/ssl_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/common/cancel.h"
#include "core/common/event.h"
#include "core/common/message_table.h"
#include "core/network/ssl/ssl_context.h"
#include "core/network/ssl/ssl_errors.h"
#include "testpeers/account_service/account_service.h"
#include "testpeers/account_service/test_certificates.h"
#include "xml_rpc/transport/http_client.h"

namespace {

namespace peer = testpeers::account_service;
using Clock = std::chrono::steady_clock;
using Ostro::Ssl::SslConnection;

// Made at first use and then shared by all tests in the process, so the certificate files stay in
// place until it ends.
peer::TestCertificates& Certificates() {
  static peer::TestCertificates certificates;
  return certificates;
}

std::shared_ptr<SSL_CTX> ServerContext(const peer::ServerIdentity& identity) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  BIO* c = BIO_new_mem_buf(identity.certPem.data(), static_cast<int>(identity.certPem.size()));
  X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and the key, so the local ones are
  // freed at once. The memory BIOs read straight from the identity's strings, which are not needed
  // after parsing.
  SSL_CTX_use_certificate(ctx.get(), cert);
  X509_free(cert);
  BIO_free(c);
  BIO* k = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  BIO_free(k);
  return ctx;
}

// The error of a connection call, with the chain's codes.
struct Failure {
  // Filled in only when ours is true; a failure of the transport's own leaves it at its default.
  Common::Error error;
  bool thrown = false;
  bool ours = false;  // an Ostro::Ssl::ConnectionException, not the transport's own
};

// Runs the call and turns a connection exception into data to check. The derived type has to be
// caught first, or the handler for its base would take it and the error chain would be lost. Other
// exceptions pass through and fail the test.
Failure Attempt(const std::function<void()>& call) {
  Failure f;
  try {
    call();
  } catch (const Ostro::Ssl::ConnectionException& e) {
    f.thrown = f.ours = true;
    f.error = e.GetError();
    EXPECT_EQ(e.getFaultCode(), XmlRpc::SystemError);
    EXPECT_EQ(static_cast<unsigned int>(e.getStatusCode()), e.GetError().Code());
  } catch (const XmlRpc::ConnectionException&) {
    f.thrown = true;
  }
  return f;
}

// Takes the error by value because the walk overwrites it with each cause in turn. Links without
// an OpenSSL text, such as the outermost one, are passed over.
bool ChainHas(Common::Error e, const std::string& part) {
  for (; !e.IsSuccess(); e = e.Cause()) {
    const char* text = e.GetAString("OpenSslErrorText");
    if (text != nullptr && std::string(text).find(part) != std::string::npos) return true;
  }
  return false;
}

class TlsLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    Ostro::Ssl::Initialize();
    // Has to be set before Client() creates a context, which takes its trusted roots from this
    // file. Setting it for each test also undoes the empty file that
    // ContextWithoutRootsTrustsNobody puts here.
    setenv("SSL_CERT_FILE", Certificates().CaFile().c_str(), 1);
  }
  std::unique_ptr<peer::AccountService> Peer(const peer::ServerIdentity& identity, peer::Options o = {}) {
    o.certPem = identity.certPem;
    o.keyPem = identity.keyPem;
    o.secret = "123456789";
    return std::make_unique<peer::AccountService>(o);
  }
  std::unique_ptr<SslConnection> Client(int port, const std::string& host = "localhost",
                                        unsigned long limit = SslConnection::kNoReadLimit) {
    auto c = std::make_unique<SslConnection>(
        false, host, port, Ostro::Ssl::CreateContextWithSystemCertificates(Common::ToString(host)), limit);
    // In seconds, for each single wait of the socket; the read and write deadlines bound the whole
    // operation.
    c->setTimeout(5);
    return c;
  }
  std::string Post(SslConnection& connection) {
    XmlRpc::HttpProtocol protocol(&connection);
    // Keeps the connection open after the answer, so that a test can go on using it.
    protocol.setPersistent(true);
    XmlRpc::HttpClient client(&protocol);
    return client.msgPOST("<x/>", "text/xml", "/");
  }
};

// The first request opens the connection by itself. close() then saves the session, and the
// explicit open() offers it to the peer. The exchange in between matters, since a TLS 1.3 client
// receives its ticket only while reading after the handshake.
TEST_F(TlsLayer, VerifiedConnectionCarriesRequestsAndResumesItsSession) {
  auto service = Peer(Certificates().Good());
  auto c = Client(service->Port());
  EXPECT_EQ(c->getInterfaceName(), "ssl");
  EXPECT_NE(Post(*c).find("<Status>Error</Status>"), std::string::npos);
  EXPECT_TRUE(c->isOpen());
  c->close();
  EXPECT_FALSE(c->isOpen());
  c->open();
  EXPECT_TRUE(c->SessionReused());
  (void)Post(*c);
  // One connection for each opening: the second request went over the one already open.
  EXPECT_EQ(service->ConnectionCount(), 2);
}

TEST_F(TlsLayer, CertificateProblemsFailTheHandshakeWithTheVerificationEntry) {
  struct Case {
    const char* name;
    peer::ServerIdentity identity;
    const char* host;
  } cases[] = {{"wrong name", Certificates().WrongName(), "localhost"},
               {"other name asked for", Certificates().Good(), "127.0.0.1"},
               {"expired", Certificates().Expired(), "localhost"},
               {"untrusted", Certificates().Untrusted(), "localhost"}};
  for (const Case& k : cases) {
    auto service = Peer(k.identity);
    auto c = Client(service->Port(), k.host);
    const Failure f = Attempt([&] { c->open(); });
    ASSERT_TRUE(f.ours) << k.name;
    EXPECT_EQ(f.error.Code(), Ostro::Ssl::kStartClientError) << k.name;
    EXPECT_EQ(f.error.Cause().Code(), Ostro::Ssl::kOpenSslLibraryError) << k.name;
    EXPECT_TRUE(ChainHas(f.error, "certificate verify failed")) << k.name;
  }
}

TEST_F(TlsLayer, ContextWithoutRootsTrustsNobody) {
  // A file that exists but holds no certificates, so the context has no roots and even the good
  // certificate is rejected.
  const std::string empty = Certificates().Folder() + "/empty.pem";
  std::ofstream(empty).close();
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  auto service = Peer(Certificates().Good());
  auto c = Client(service->Port());
  EXPECT_EQ(Attempt([&] { c->open(); }).error.Code(), Ostro::Ssl::kStartClientError);
  // A store file that cannot be opened counts as zero certificates added, not as an error.
  EXPECT_EQ(Network::AddCertificatesFromKeychain(
                SSL_CTX_get_cert_store(Ostro::Ssl::CreateContextWithSystemCertificates(Common::ToString("x")).get()),
                "/nonexistent/store.pem"),
            0);
}

TEST_F(TlsLayer, StalledHandshakeGivesUpAfterItsWaits) {
  peer::Options o;
  o.stallHandshake = true;
  auto service = Peer(Certificates().Good(), o);
  auto c = Client(service->Port());
  const auto start = Clock::now();
  const Failure f = Attempt([&] { c->open(); });
  const auto took = Clock::now() - start;
  EXPECT_TRUE(f.ours);
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kStartClientError);
  // 50 waits of 100 ms make at least 5 s. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(SslConnection::kHandshakeWaits * SslConnection::kHandshakeWaitMs));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(TlsLayer, ConnectThatHangsIsCutAtItsLimit) {
  // A listener whose accept queue is full drops further handshakes, so the next connect hangs.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t size = sizeof addr;
  // The bind asked for port 0, so the port chosen by the system has to be read back.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that the fillers' own connects return at once even when the queue is
    // already full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to take the places in the queue before the client tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto c = Client(ntohs(addr.sin_port), "127.0.0.1");
  c->setConnectLimitMs(300);
  const auto start = Clock::now();
  const Failure f = Attempt([&] { c->open(); });
  const auto took = Clock::now() - start;
  EXPECT_TRUE(f.ours);
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kStartClientError);
  // The limit is the connection's own, not a failure in OpenSSL, so no cause hangs below the
  // error.
  EXPECT_TRUE(f.error.Cause().IsSuccess());
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(c->isOpen());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(TlsLayer, RefusedPortIsTheTransportsOwnFailure) {
  int port = 0;
  {
    // Port 0 lets the system pick a free port. The probe is gone at the end of the block, so
    // nothing listens there when the client connects.
    XmlRpc::TcpIpConnection probe(true, "127.0.0.1", 0);
    port = static_cast<int>(probe.getPort());
  }
  auto c = Client(port, "127.0.0.1");
  const Failure f = Attempt([&] { c->open(); });
  EXPECT_TRUE(f.thrown);
  // The exception from the connect thread is rethrown unchanged and is not wrapped as a TLS
  // failure.
  EXPECT_FALSE(f.ours);
}

TEST_F(TlsLayer, ReadLimitAndClosedConnection) {
  auto service = Peer(Certificates().Good());
  // The answer is longer than the 100 bytes allowed, so reading it passes the limit.
  auto limited = Client(service->Port(), "localhost", 100);
  Failure f = Attempt([&] { (void)Post(*limited); });
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kReadLimitError);
  EXPECT_TRUE(f.error.Cause().IsSuccess());

  auto c = Client(service->Port());
  char buffer[16];
  // This client was never opened and has no TLS object, so both calls fail at once without
  // touching a socket.
  EXPECT_EQ(Attempt([&] { (void)c->low_level_read(buffer, sizeof buffer); }).error.Code(), Ostro::Ssl::kReadError);
  EXPECT_EQ(Attempt([&] { (void)c->low_level_write("x", 1); }).error.Code(), Ostro::Ssl::kWriteError);
}

// A server side of our own, so both ends of the stream can be driven.
class TlsPair : public TlsLayer {
 protected:
  void SetUp() override {
    TlsLayer::SetUp();
    // Port 0 again; the tests ask getPort() for the real one.
    server_ = std::make_unique<SslConnection>(true, "127.0.0.1", 0, ServerContext(Certificates().Good()),
                                              SslConnection::kNoReadLimit);
    server_->setTimeout(5);
  }
  // A peer that takes the connection and then neither reads nor writes until `done`; the client
  // is open to it, each wait of its socket bounded by one second.
  std::unique_ptr<SslConnection> SilentPeer(Event& done, std::thread& side) {
    // The thread holds references to done and to the fixture, so a test must set done and join the
    // thread before either goes away. The client is returned unopened, which lets the test set its
    // deadlines first; accept() finishes only once the test calls open().
    side = std::thread([&] {
      ASSERT_TRUE(server_->accept(5));
      done.Wait(20000);
    });
    auto c = Client(static_cast<int>(server_->getPort()));
    c->setTimeout(1);
    return c;
  }
  std::unique_ptr<SslConnection> server_;
};

TEST_F(TlsPair, CleanCloseReadsAsEndAndAbruptCloseAsFailure) {
  std::thread side([&] {
    ASSERT_TRUE(server_->accept(5));
    server_->write("hello", 5);
    server_->close();  // with close_notify
  });
  auto c = Client(static_cast<int>(server_->getPort()));
  c->open();
  char buffer[16];
  EXPECT_EQ(c->low_level_read(buffer, sizeof buffer), 5);
  // The close_notify that follows the five bytes reads as 0, the end of the stream.
  EXPECT_EQ(c->low_level_read(buffer, sizeof buffer), 0);
  side.join();

  std::thread abrupt([&] {
    ASSERT_TRUE(server_->accept(5));
    ::shutdown(server_->getHandle(), SHUT_RDWR);  // no close_notify
  });
  auto d = Client(static_cast<int>(server_->getPort()));
  d->open();
  // Joined before the read, so that the socket is certain to be shut down by then.
  abrupt.join();
  // Without a close_notify the end of the data could be a cut-off stream, so it counts as a
  // failure and not as 0.
  EXPECT_EQ(Attempt([&] { (void)d->low_level_read(buffer, sizeof buffer); }).error.Code(), Ostro::Ssl::kReadError);
  // The accepted side was shut down but not closed, so it is released here without a TLS goodbye.
  server_->cut();
}

TEST_F(TlsPair, SilentPeerEndsAReadAtItsDeadline) {
  Event done(true, false);
  std::thread side;
  auto c = SilentPeer(done, side);
  // The socket's waits end after 1 s each, so the deadline is already past after the second one
  // and the read fails at about 2 s.
  c->setReadDeadlineMs(1500);
  c->open();
  char buffer[16];
  const auto start = Clock::now();
  const Failure f = Attempt([&] { (void)c->low_level_read(buffer, sizeof buffer); });
  const auto took = Clock::now() - start;
  // Must come before the join, which would otherwise last until the peer's own 20 s wait runs out.
  done.Set();
  side.join();
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kReadError);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  server_->close();
}

// The process's cancel, requested from another thread 200 ms in, ends a handshake the peer
// never answers and a read of a peer that never writes, long before their own bounds, as
// cancelled; once it is cleared the next exchange waits again.
TEST_F(TlsPair, ProcessCancelEndsTheHandshakeAndTheReadAsCancelled) {
  // Runs the call while another thread requests the cancel, stores the outcome in f and returns
  // the time taken. The cancel belongs to the whole process, so it is cleared before the call and
  // again after the join; one left standing would end later exchanges too.
  const auto cancelledAfter = [](const std::function<void()>& call, Failure& f) {
    Common::Cancel::Clear();
    std::thread requester([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Common::Cancel::Request();
    });
    const auto start = Clock::now();
    f = Attempt(call);
    const auto took = Clock::now() - start;
    requester.join();
    Common::Cancel::Clear();
    return took;
  };
  peer::Options o;
  o.stallHandshake = true;
  auto stalled = Peer(Certificates().Good(), o);
  auto handshake = Client(stalled->Port());
  Failure f;
  auto took = cancelledAfter([&] { handshake->open(); }, f);
  EXPECT_TRUE(f.ours);
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kCancelledError);
  EXPECT_EQ(Common::ToStdString(f.error.Text()), Common::Cancel::kCancelledText);
  // Half of the handshake's 5 s is 2.5 s. The cancel comes at 200 ms and is noticed after at most
  // one more wait of 100 ms.
  EXPECT_LT(took, std::chrono::milliseconds(SslConnection::kHandshakeWaits * SslConnection::kHandshakeWaitMs / 2));

  Event done(true, false);
  std::thread side;
  auto c = SilentPeer(done, side);
  // Each wait of the socket as long as the deadline: only the cancel can end it early.
  c->setTimeout(20);
  c->setReadDeadlineMs(20000);
  // Opened before the cancel is armed, so that it hits the read and not the handshake.
  c->open();
  char buffer[16];
  took = cancelledAfter([&] { (void)c->low_level_read(buffer, sizeof buffer); }, f);
  EXPECT_TRUE(f.ours);
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kCancelledError);
  // Below the requester's 200 ms because the clock starts only after that thread has been
  // launched.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(10));  // not the 20 s deadline; room for a stalled thread
  done.Set();
  side.join();
  server_->close();

  // Cleared: a new connection to a silent peer waits until its own deadline.
  Event done2(true, false);
  std::thread side2;
  auto d = SilentPeer(done2, side2);
  // Shorter than one socket wait of 1 s, so the read ends when that first wait does and not at 600
  // ms.
  d->setReadDeadlineMs(600);
  d->open();
  const auto start = Clock::now();
  f = Attempt([&] { (void)d->low_level_read(buffer, sizeof buffer); });
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kReadError);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
  done2.Set();
  side2.join();
  server_->close();
}

// A peer that takes the connection and never reads: the writes fill the socket's buffers, and
// the write that finds them full gives up at its deadline instead of waiting for ever.
TEST_F(TlsPair, PeerThatNeverReadsEndsAWriteAtItsDeadline) {
  Event done(true, false);
  std::thread side;
  auto c = SilentPeer(done, side);
  c->setWriteDeadlineMs(1500);
  c->open();
  // 4096 chunks of 256 KiB would make 1 GiB in all.
  const std::string chunk(256 * 1024, 'w');
  Failure f;
  // Holds the time of the latest write alone. The earlier ones find room in the buffers and return
  // quickly, so only the last one, which fails, shows the deadline.
  Clock::duration last{};
  Event written(true, false);
  std::thread writer([&] {
    // Far more than any socket buffers hold, so the loop ends only at a failure.
    for (int i = 0; i < 4096 && !f.thrown; ++i) {
      const auto start = Clock::now();
      f = Attempt([&] { (void)c->low_level_write(chunk.data(), static_cast<long>(chunk.size())); });
      last = Clock::now() - start;
    }
    written.Set();
  });
  // Guards the test itself: should the write never end, the shutdown below releases it so that the
  // thread can still be joined.
  const bool ended = written.Wait(15000);
  if (!ended) ::shutdown(c->getHandle(), SHUT_RDWR);  // frees the stuck write
  writer.join();
  done.Set();
  side.join();
  server_->close();
  // Checked only after both threads are joined. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  ASSERT_TRUE(ended) << "the write waited past every bound";
  EXPECT_TRUE(f.ours);
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kWriteError);
  EXPECT_GE(last, std::chrono::milliseconds(1500));
  EXPECT_LT(last, std::chrono::milliseconds(4000));
}

TEST_F(TlsPair, AcceptRefusesAPeerThatSpeaksNoTls) {
  Failure f;
  // The server accepts on its own thread because the client below connects from this one. The
  // outcome in f is read only after the join.
  std::thread side([&] { f = Attempt([&] { (void)server_->accept(5); }); });
  XmlRpc::TcpIpConnection plain(false, "127.0.0.1", server_->getPort());
  plain.open();
  // A plain HTTP request is no TLS record, so the TCP accept succeeds and the handshake after it
  // fails.
  const std::string junk = "GET / HTTP/1.0\r\n\r\n";
  plain.write(junk.data(), static_cast<long>(junk.size()));
  plain.close();
  side.join();
  EXPECT_TRUE(f.ours);
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kStartServerError);
}

TEST(OpenSslErrors, QueueBecomesAChainOldestFirstAndIsEmptied) {
  Ostro::Ssl::Initialize();  // the reason texts
  ERR_clear_error();
  // Raised in the order in which the chain must list them: the first becomes the outermost link.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const Common::Error e = Ostro::Ssl::MakeSslError(COMMON_LINE_TAG);
  EXPECT_EQ(ERR_peek_error(), 0ul);
  std::vector<std::string> reasons;
  for (Common::Error b = e; !b.IsSuccess(); b = b.Cause()) {
    // The links all carry the same code and text; what tells them apart is in their fields.
    EXPECT_EQ(b.Code(), Ostro::Ssl::kOpenSslLibraryError);
    EXPECT_EQ(Common::ToStdString(b.Text()), "Internal error in OpenSSL library.");
    EXPECT_NE(b.GetNumber("OpenSslErrorCode"), 0u);
    const char* reason = b.GetAString("OpenSslErrorTextReason");
    reasons.push_back(reason != nullptr ? reason : "<none>");
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"bad length", "cert already in hash table", "no start line"}));
  // The order of the fields is part of what is checked, not just their presence.
  EXPECT_STREQ(e.GetFieldList(),
               "OpenSslErrorText,OpenSslErrorCode,OpenSslErrorTextLib,OpenSslErrorTextFunc,"
               "OpenSslErrorTextReason,$module");

  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  // With these arguments the result is a success although two entries are queued, yet the queue is
  // emptied all the same. MakeSslError then finds nothing and gives a success too.
  EXPECT_TRUE(Ostro::MakeOpenSslError(COMMON_LINE_TAG, 0, nullptr, 1).IsSuccess());
  EXPECT_EQ(ERR_peek_error(), 0ul);
  EXPECT_TRUE(Ostro::Ssl::MakeSslError(COMMON_LINE_TAG).IsSuccess());
}

TEST(OpenSslErrors, InitializeRunsOnceFromManyThreads) {
  std::vector<std::thread> threads;
  // The calls overlap, and creating a context after the joins shows that the library is usable.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { Ostro::Ssl::Initialize(); });
  for (auto& t : threads) t.join();
  EXPECT_NE(Ostro::Ssl::CreateContextWithSystemCertificates(Common::ToString("localhost")), nullptr);
}

}  // namespace

namespace {

TEST_F(TlsPair, PeerThatClosesDuringTheHandshakeIsNoConnection) {
  std::thread side([&] {
    // The qualified calls through the base class bypass the TLS versions of accept() and close(),
    // so no handshake is answered.
    XmlRpc::TcpIpConnection* plain = server_.get();
    // Accept at the TCP level only, then close without a word of TLS.
    ASSERT_TRUE(plain->XmlRpc::TcpIpConnection::accept(5));
    plain->XmlRpc::TcpIpConnection::close();
  });
  auto c = Client(static_cast<int>(server_->getPort()));
  const Failure f = Attempt([&] { c->open(); });
  side.join();
  EXPECT_TRUE(f.ours);
  // The closed socket is not a retry request, so the handshake fails at once instead of using up
  // its waits.
  EXPECT_EQ(f.error.Code(), Ostro::Ssl::kStartClientError);
}

}  // namespace
