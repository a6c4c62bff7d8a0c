/*
 * Drives the client through real loopback sockets and checks what comes back as well as what the
 * peer received. A test starts a peer with a certificate chain and a canned reply, sends a request
 * through a client, then inspects the result and the request text or server name the peer
 * recorded. The peer runs on its own thread and serves one connection at a time, so it shares the
 * recorded values with the test under a mutex. The TLS tests draw on one lazily built set of
 * certificates, and their trust settings accept just its root.
 */
#include "sentrel/httpx/httpx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testpeers/pki/pki.h"

namespace sentrel::httpx {
namespace {

namespace pki = testpeers::pki;

// A loopback HTTPS (or plain HTTP) peer answering every request with a fixed reply.
class Peer {
 public:
  // The first certificate in `chain` is the server's own and the rest are sent along as
  // intermediates; an empty chain gives plain HTTP. A non-null `client_ca` makes the handshake
  // demand a client certificate that this CA vouches for, and it has an effect only together with
  // a chain.
  Peer(const std::vector<const pki::Cert*>& chain, const pki::Cert* client_ca, std::string reply)
      : reply_(std::move(reply)) {
    // A client that gives up on the handshake closes first; the peer's reply must not kill
    // the test.
    signal(SIGPIPE, SIG_IGN);
    if (!chain.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, chain[0]->x509.get());
      SSL_CTX_use_PrivateKey(ctx_, chain[0]->key.get());
      for (size_t i = 1; i < chain.size(); ++i) {
        // SSL_CTX_add_extra_chain_cert takes over the caller's reference, unlike
        // SSL_CTX_use_certificate, which adds its own. Without the extra reference, freeing the
        // context would release a certificate that the shared PKI still holds.
        X509_up_ref(chain[i]->x509.get());
        SSL_CTX_add_extra_chain_cert(ctx_, chain[i]->x509.get());
      }
      if (client_ca) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), client_ca->x509.get());
        // SSL_VERIFY_PEER alone only asks for a certificate and lets a client without one through;
        // the second flag turns its absence into a handshake failure.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, so the kernel picks a free one and getsockname reads it back
    // for Url(). Peers can thus coexist without agreeing on port numbers.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve() uses the context and the listening socket. A client that
    // connects before the first accept waits in the listen backlog.
    th_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop_ = true;
    // Shutting the socket down wakes a thread blocked in accept, which then fails and ends
    // Serve(). The join must come before the context is freed, since the thread may still be using
    // it; it also waits out any reply delay already begun.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::string Url(std::string_view host = "localhost") const {
    return std::string(ctx_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) + "/x";
  }
  int accepted() const { return accepted_; }
  // The last request's text and the server name (SNI) its handshake carried.
  std::string lastRequest() const {
    std::lock_guard lk(mu_);
    return last_;
  }
  std::string lastServerName() const {
    std::lock_guard lk(mu_);
    return sni_;
  }
  // How long the peer waits before it answers.
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }

 private:
  // Handles one request per connection and then closes, so each request to a peer costs the client
  // a new connection and, with TLS, a new handshake.
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A failed handshake is an expected outcome in several tests. The thread's OpenSSL error
        // queue is cleared so that stale entries cannot colour later calls, and the loop goes on
        // to the next client.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          close(c);
          continue;
        }
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lk(mu_);
        // The name is null when the client sent none; storing an empty string then keeps an
        // earlier connection's name from being reported.
        sni_ = name ? name : "";
      }
      std::string in;
      char buf[4096];
      // Reads up to the blank line that ends the header, across as many reads as it takes. A body
      // is not waited for, so `last_` holds body bytes only if they arrived along with the header.
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(c, buf, sizeof buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply goes out, so a test whose request has succeeded finds that
        // same request in lastRequest().
        last_ = in;
      }
      if (delay_.load().count() > 0) std::this_thread::sleep_for(delay_.load());
      if (ssl) {
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        (void)!write(c, reply_.data(), reply_.size());
      }
      close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  // Guards `last_` and `sni_`, which the serving thread writes and the test reads; `stop_` and
  // `delay_` cross threads as atomics instead.
  mutable std::mutex mu_;
  std::string last_, sni_;
  std::thread th_;
};

// The length matches the two-byte body, and "Connection: close" announces what Serve() does after
// each reply.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

struct CAs : TLSCALoader {
  std::vector<std::string> pems;
  explicit CAs(std::vector<std::string> p) : pems(std::move(p)) {}
  Result<std::vector<std::string>> LoadCAs() override { return pems; }
};
struct PK : TLSPKLoader {
  std::string cert, key;
  // Counts certificate loads only, so one connection that loads both certificate and key adds one.
  int loads = 0;
  PK(std::string c, std::string k) : cert(std::move(c)), key(std::move(k)) {}
  Result<std::string> LoadCertificate() override {
    ++loads;
    return cert;
  }
  Result<std::string> LoadPrivateKey() override { return key; }
};

// One PKI for the whole suite: RSA key generation dominates the run time otherwise.
struct Pki {
  // Members are initialised in declaration order, so an issuer must stand above what it signs. The
  // server certificate hangs below the intermediate, which a peer therefore has to send; `other`
  // and `client` are signed by the root directly and need no intermediate.
  pki::Cert root = pki::MakeCA("test root");
  pki::Cert inter = pki::MakeLeaf(root, "test intermediate", {}, {}, pki::Key::Rsa(), true);
  pki::Cert server = pki::MakeLeaf(inter, "localhost", {"localhost"}, {"127.0.0.1"});
  pki::Cert other = pki::MakeLeaf(root, "other", {"other.test"}, {});
  pki::Cert client = pki::MakeLeaf(root, "monitoring client", {}, {});
};
const Pki& P() {
  static Pki p;
  return p;
}

// Builds a new client for each call, so no pooled connection carries over and the given TLS
// settings are put to the test by a fresh handshake.
Result<Response> Get(const std::string& url, std::shared_ptr<TLSConfig> tls) {
  ClientConfig cfg;
  cfg.Timeout = std::chrono::seconds(5);
  cfg.TLS = std::move(tls);
  auto c = NewClient(cfg);
  auto u = Url::Parse(url);
  Request r = NewRequest("GET", *u);
  return (*c)->Do(r);
}

std::shared_ptr<TLSConfig> Trusting(std::string pins = "") {
  auto t = std::make_shared<TLSConfig>();
  // Only the root is trusted. The server certificate verifies when the peer also supplies the
  // intermediate that links it to this root.
  t->CACerts = std::make_shared<CAs>(std::vector<std::string>{P().root.pem});
  t->PubkeySha256 = std::move(pins);
  return t;
}

TEST(HttpxTlsTest, CALoaderDecidesTrust) {
  Peer peer({&P().server, &P().inter}, nullptr, kOk);
  auto r = Get(peer.Url(), Trusting());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(*ReadAll(*r->body), "ok");
  // The system roots do not know the test root.
  EXPECT_FALSE(Get(peer.Url(), std::make_shared<TLSConfig>()));
  // Nor does a root that did not sign the chain.
  auto wrong = std::make_shared<TLSConfig>();
  wrong->CACerts = std::make_shared<CAs>(std::vector<std::string>{pki::MakeCA("stranger").pem});
  EXPECT_FALSE(Get(peer.Url(), wrong));
}

// Loaded entries that yield no certificate must not fall back to the system roots. The client is
// still created; the error appears when a connection is attempted.
TEST(HttpxTlsTest, CALoaderWithoutCertificatesFailsEveryConnection) {
  Peer peer({&P().server, &P().inter}, nullptr, kOk);
  auto t = std::make_shared<TLSConfig>();
  t->CACerts = std::make_shared<CAs>(std::vector<std::string>{"not a certificate", ""});
  auto r = Get(peer.Url(), t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "httpx: dynamic root CAs are empty");
}

TEST(HttpxTlsTest, NameIsVerifiedAgainstUrlOrVerifyHost) {
  Peer peer({&P().server, &P().inter}, nullptr, kOk);
  EXPECT_TRUE(Get(peer.Url("127.0.0.1"), Trusting()));
  auto t = Trusting();
  // VerifyHost replaces the URL's host in the name check instead of adding to it: the certificate
  // is valid for "localhost", yet this request to localhost fails.
  t->VerifyHost = "other.test";
  EXPECT_FALSE(Get(peer.Url(), t));
  Peer other({&P().other}, nullptr, kOk);
  EXPECT_FALSE(Get(other.Url(), Trusting()));
  EXPECT_TRUE(Get(other.Url(), t)) << "VerifyHost names the certificate's name";
}

// Pins may match any certificate in the chain, but one unmatched pin refuses the connection: leaf
// plus intermediate passes, leaf plus stranger fails.
TEST(HttpxTlsTest, EveryPinMustBeFoundInThePeersChain) {
  const std::string leaf = P().server.key.SpkiSha256Hex();
  const std::string inter = P().inter.key.SpkiSha256Hex();
  const std::string stranger = pki::Key::Rsa(1024).SpkiSha256Hex();
  Peer full({&P().server, &P().inter}, nullptr, kOk);
  Peer leafOnly({&P().server}, nullptr, kOk);
  struct Case {
    const Peer& peer;
    std::string pins;
    bool ok;
  } cases[] = {
      {full, leaf, true},
      {full, inter, true},
      {full, leaf + "+" + inter, true},
      {full, leaf + "+" + stranger, false},
      {leafOnly, leaf + "+" + inter, false},
      {full, leaf + "+", false},  // an empty pin never matches
      {full,
       [&] {
         std::string up = leaf;
         // Pins are compared case-sensitively, so the correct hash in upper case is refused.
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto r = Get(c.peer.Url(), Trusting(c.pins));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.pins;
    // Only cases containing the stranger's pin must report a mismatch; the other refusals may be
    // worded differently.
    if (!c.ok && r.error().Text().find("mismatch") == std::string::npos && c.pins.find(stranger) != std::string::npos)
      ADD_FAILURE() << r.error().Text();
  }
  auto r = Get(full.Url(), Trusting(leaf + "+" + stranger));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "httpx: peer public key mismatch");
}

TEST(HttpxTlsTest, ClientCertificateComesFromTheLoaderAtEveryConnection) {
  Peer peer({&P().server, &P().inter}, &P().root, kOk);
  EXPECT_FALSE(Get(peer.Url(), Trusting())) << "the peer requires a client certificate";
  auto t = Trusting();
  auto pk = std::make_shared<PK>(P().client.pem, P().client.key.PrivatePkcs8Pem());
  t->PKCert = pk;
  ClientConfig cfg;
  cfg.TLS = t;
  auto c = NewClient(cfg);
  // Both requests share one client, so a count of two shows loading per connection and not per
  // client.
  for (int i = 0; i < 2; ++i) {
    Request r = NewRequest("GET", *Url::Parse(peer.Url()));
    auto resp = (*c)->Do(r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_EQ(pk->loads, 2) << "the peer closes each connection, so each one loads anew";

  // Pairs the client's certificate with another certificate's private key, so building the key
  // pair must fail. Only the start of the message is checked, leaving the detail after it free.
  t->PKCert = std::make_shared<PK>(P().client.pem, P().other.key.PrivatePkcs8Pem());
  auto r = Get(peer.Url(), t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("httpx: failed to create dynamic x509 key pair: ", 0), 0u) << r.error().Text();
}

TEST(HttpxTlsTest, VerifyHostIsAlsoTheServerNameSent) {
  Peer other({&P().other}, nullptr, kOk);
  auto t = Trusting();
  t->VerifyHost = "other.test";
  // The URL holds an IP address, which is not a valid SNI name, so the name the peer sees can only
  // come from VerifyHost. The Host header still follows the URL.
  auto r = Get(other.Url("127.0.0.1"), t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(other.lastServerName(), "other.test");
  EXPECT_NE(other.lastRequest().find("Host: 127.0.0.1:"), std::string::npos) << other.lastRequest();
  // "localhost" could itself be sent as a server name, so this request shows that VerifyHost takes
  // precedence over it.
  EXPECT_TRUE(Get(other.Url("localhost"), t));
  EXPECT_EQ(other.lastServerName(), "other.test");
}

TEST(HttpxTest, BodylessPushesNameNoContentType) {
  Peer peer({}, nullptr, kOk);
  auto c = *NewClient();
  for (const char* m : {"POST", "PUT", "PATCH"}) {
    Request r = NewRequest(m, *Url::Parse(peer.Url("127.0.0.1")));
    ASSERT_TRUE(c->Do(r)) << m;
    std::string sent = peer.lastRequest();
    EXPECT_EQ(sent.rfind(std::string(m) + " /x HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << m << ": " << sent;
    // The same methods with a body and an explicit type show that a Content-Type set by the caller
    // does reach the wire.
    r = NewRequest(m, *Url::Parse(peer.Url("127.0.0.1")), std::make_shared<const std::string>("{}"));
    r.header.Set("Content-Type", "application/json");
    ASSERT_TRUE(c->Do(r)) << m;
    EXPECT_NE(peer.lastRequest().find("Content-Type: application/json"), std::string::npos);
  }
}

// The response-header time-out bounds the wait for the reply's header once the request is
// sent; the connect is not what it limits.
TEST(HttpxTest, ResponseHeaderTimeoutBoundsTheWaitForTheReply) {
  Peer peer({}, nullptr, kOk);
  TransportConfigEx ex;
  // Long enough for the quick reply from a peer stalled by a loaded machine.
  ex.ResponseHeaderTimeout = std::chrono::milliseconds(1000);
  // The overall limit of 10 s is far above both the 1 s header limit and the 3 s reply delay, so
  // only the header limit can end the slow request.
  Client c(NewTransportEx(ex), std::chrono::seconds(10));
  peer.SetDelay(std::chrono::milliseconds(50));
  Request quick = NewRequest("GET", *Url::Parse(peer.Url("127.0.0.1")));
  EXPECT_TRUE(c.Do(quick));
  peer.SetDelay(std::chrono::milliseconds(3000));
  Request slow = NewRequest("GET", *Url::Parse(peer.Url("127.0.0.1")));
  auto start = std::chrono::steady_clock::now();
  auto r = c.Do(slow);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));  // not the reply's 3 s
  peer.SetDelay(std::chrono::milliseconds(0));
}

TEST(HttpxTest, LoopbackNeverUsesAProxyAndRedirectsAreNotFollowed) {
  // The ".invalid" domain is reserved and never resolves, so following the redirect would produce
  // an error instead of the 302 expected below.
  Peer peer({}, nullptr, "HTTP/1.1 302 Found\r\nLocation: http://example.invalid/\r\nContent-Length: 0\r\n\r\n");
  // These proxy addresses do not lead to the peer's port, so a request that obeyed them would not
  // bring back the peer's 302.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto r = Get(peer.Url("127.0.0.1"), nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->statusLine, "302 Found");
  EXPECT_EQ(r->header.Get("location"), "http://example.invalid/");
  EXPECT_TRUE(Get(peer.Url("localhost"), nullptr));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
}

TEST(HttpxTest, HeaderValuesCannotSmuggleLines) {
  auto c = NewClient();
  // No peer is started here; the error must come from the header check and not from a failed
  // connect. Sent as it stands, the value would end its own line and begin an Authorization
  // header.
  Request r = NewRequest("GET", *Url::Parse("http://127.0.0.1:1/"));
  r.header.Set("X-Unit-Name", "a\r\nAuthorization: x");
  auto resp = (*c)->Do(r);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Text().find("invalid header field value"), std::string::npos);
}

TEST(HttpxTest, Defaults) {
  auto c = *NewClient();
  EXPECT_EQ(c->timeout(), std::chrono::seconds(30));
  EXPECT_EQ(c->transport().settings().idleConnTimeout, std::chrono::seconds(600));
  EXPECT_EQ(c->transport().settings().maxIdleConns, 32);
  EXPECT_FALSE(c->transport().settings().tls);
  // Fields left at zero take the defaults of 30 s and 32 connections, while the 60 s set here is
  // kept.
  TransportConfigEx ex;
  ex.IdleConnTimeout = std::chrono::seconds(60);
  auto t = NewTransportEx(ex);
  EXPECT_EQ(t->settings().responseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(t->settings().maxIdleConns, 32);
  EXPECT_EQ(t->settings().idleConnTimeout, std::chrono::seconds(60));
}

TEST(HttpxTest, HelpersOnHostsAndHeaders) {
  EXPECT_EQ(HostOnly("[::1]:8080"), "::1");
  EXPECT_EQ(HostOnly("localhost:1"), "localhost");
  // Several colons without brackets mean a bare IPv6 address, so the final ":1" is not cut off as
  // a port.
  EXPECT_EQ(HostOnly("fe80::1"), "fe80::1");
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1:99"));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(IsLoopbackHost("[::1]:1"));
  // Starting with "127." is not enough; the host has to be an address in that range, not a DNS
  // name.
  EXPECT_FALSE(IsLoopbackHost("127.example.com"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
  EXPECT_EQ(CanonicalHeaderKey("x-unit-NAME"), "X-Unit-Name");
  Headers dst, src;
  dst.Add("A", "1");
  dst.Add("B", "2");
  src.Add("a", "3");
  src.Add("a", "4");
  // Copying replaces the values of a key and does not append to them: "a" matches "A", whose "1"
  // gives way to "3" and "4" in order, while "B" is absent from the source and keeps "2".
  CopyHeaders(dst, src);
  EXPECT_EQ(dst.map().at("A"), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(dst.Get("B"), "2");
}

}  // namespace
}  // namespace sentrel::httpx
