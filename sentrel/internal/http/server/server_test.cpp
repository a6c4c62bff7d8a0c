/*
 * Runs a real Server on loopback TCP, sends it hand-written HTTP bytes and checks the raw text
 * that comes back. The fixture starts Serve on its own thread while the test thread plays the
 * client, so handlers run beside the test and share only atomics or mutex-guarded state with it.
 * Shutdown has to come before the join, because Serve holds its thread until then. Address errors
 * are tested on bare Server objects, since Listen alone reports them.
 */
#include "sentrel/internal/http/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

namespace sentrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Port() gives back after Listen. A failed ASSERT
  // leaves only this helper, with serving_ not started.
  void Start(Handler h, ServerOptions o = {}) {
    srv_ = std::make_unique<Server>(o);
    srv_->SetHandler(std::move(h));
    srv_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(srv_->Listen());
    ASSERT_NE(srv_->Port(), 0);
    // serveErr_ is written on this thread, so a test may read it only after joining serving_.
    serving_ = std::thread([this] { serveErr_ = srv_->Serve(); });
  }
  // A test that has joined serving_ itself, or never started it, is skipped here by joinable().
  void TearDown() override {
    if (serving_.joinable()) {
      (void)srv_->Shutdown(1s);  // some tests hold a request past the deadline on purpose
      serving_.join();
    }
  }
  // Sends raw bytes and reads until the peer closes or `until` shows up.
  std::string Exchange(const std::string& raw, const std::string& until = "", std::chrono::milliseconds limit = 3s) {
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
    asio::write(s, asio::buffer(raw));
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    // Set after the write, which should block until all bytes are sent. Reads must not block, or a
    // silent server would keep the loop from seeing its deadline.
    s.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) break;
      got.append(buf, n);
      // Searches all that was gathered, so a marker split over two reads is still found. At the
      // deadline the partial text is returned, just as after a close.
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }

  asio::io_context ioc_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  Err serveErr_;
};

// Overlapping matches count too, as the search resumes one character on: "aa" is found twice in
// "aaa".
int Count(const std::string& s, const std::string& n) {
  int c = 0;
  for (auto p = s.find(n); p != std::string::npos; p = s.find(n, p + 1)) ++c;
  return c;
}

TEST_F(ServerTest, KeepAliveBodiesAndFraming) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", "999");  // framing is the server's
    EXPECT_FALSE(w.Write(r.Method() + " " + r.Path() + " " + r.Body()));
  });
  // Both requests go out in one write, so the server must find where the first body ends. The
  // first reply is "POST /a abc", 11 bytes, and the second shows %20 decoded and an empty body
  // after the last space.
  std::string two =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b%20c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = Exchange(two);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 2) << out;
  EXPECT_NE(out.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_NE(out.find("POST /a abc"), std::string::npos);
  EXPECT_NE(out.find("GET /b c "), std::string::npos);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(out.find("999"), std::string::npos);
}

TEST_F(ServerTest, ExpectContinueAndBadRequests) {
  Start([](ResponseWriter& w, Request& r) { EXPECT_FALSE(w.Write(r.Body())); });
  // The marker includes the body because the interim 100 reply also ends in a blank line and would
  // stop the read too soon.
  std::string out = Exchange("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
                             "\r\n\r\nhi");
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_EQ(Exchange("NOT HTTP\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

TEST_F(ServerTest, HeaderTimeoutClosesTheConnection) {
  ServerOptions o;
  o.readHeaderTimeout = 100ms;
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request&) { ++calls; w.WriteHeader(204); }, o);
  auto start = std::chrono::steady_clock::now();
  std::string out = Exchange("GET / HTTP/1.1\r\nHost: x\r\n", "", 3s);  // never finishes its header
  EXPECT_TRUE(out.empty());
  // Exchange also returns empty text when its own 3s run out, so only the elapsed time proves that
  // the server closed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(calls, 0);
  // An idle kept-alive connection is not cut by the header time-out.
  tcp::socket s(ioc_);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  char buf[512];
  std::size_t n = s.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("204"), std::string::npos);
  // Three times the header limit, so a timer left running between requests would show.
  std::this_thread::sleep_for(300ms);
  asio::write(s, asio::buffer(req));
  n = s.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("204"), std::string::npos);
}

TEST_F(ServerTest, ShutdownCutsHeldRepliesAtTheDeadline) {
  std::shared_ptr<DeferredReply> held;
  std::mutex mu;
  Start([&](ResponseWriter& w, Request&) {
    std::lock_guard lk(mu);
    held = w.Defer();  // never completed
  });
  std::thread client([&] { (void)Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 5s); });
  // The request must be counted as active before Shutdown starts, or there would be nothing to
  // cut.
  for (int i = 0; i < 1000 && srv_->ActiveRequests() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(srv_->ActiveRequests(), 1);
  auto start = std::chrono::steady_clock::now();
  Err e = srv_->Shutdown(200ms);
  EXPECT_TRUE(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Joined here so that serveErr_ can be read; TearDown then finds nothing to join.
  serving_.join();
  client.join();
  EXPECT_FALSE(serveErr_);
  // Completing it now reaches nothing.
  std::lock_guard lk(mu);
  EXPECT_FALSE(held->Complete([](ResponseWriter& w) { (void)w.Write("late"); }));
}

TEST_F(ServerTest, BlockedHandlersLeaveTheOthersServed) {
  ServerOptions o;
  // Three blocked handlers out of four workers leave one for /fast.
  o.workers = 4;
  std::mutex gate;
  gate.lock();
  std::atomic<int> blocked{0};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      ++blocked;
      std::lock_guard lk(gate);  // stands for a long database call
    }
    w.WriteHeader(204);
  }, o);
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) slow.emplace_back([&] { (void)Exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "204", 5s); });
  // The counter rises before the handler waits on the gate, so 3 means that three workers are
  // taken.
  for (int i = 0; i < 2000 && blocked < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(blocked, 3);
  EXPECT_NE(Exchange("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "204", 2s).find("204"), std::string::npos);
  gate.unlock();
  for (auto& t : slow) t.join();
}

TEST(ServerListen, RefusesBadAddressesAndPortsInUse) {
  Server a;
  a.SetAddress("127.0.0.1:0");
  ASSERT_FALSE(a.Listen());
  Server b;
  b.SetAddress("127.0.0.1:" + std::to_string(a.Port()));
  Err e = b.Listen();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("bind"), std::string::npos) << e.Text();
  // In turn: no port, a port above 65535, and a name under .invalid, which is reserved never to
  // resolve.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "no.such.host.invalid:80"}) {
    Server c;
    c.SetAddress(bad);
    EXPECT_TRUE(c.Listen()) << bad;
  }
}

}  // namespace
}  // namespace sentrel::http
