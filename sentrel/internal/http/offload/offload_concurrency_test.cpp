// The pool through a real server and socket: light routes answer while heavy handlers hold
// every worker, a full pool refuses at once, and unread large replies hold back further reads
// until their clients read or go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio.hpp>

#include "sentrel/internal/http/offload/offload.h"
#include "sentrel/internal/http/router/request.h"
#include "sentrel/internal/http/router/response.h"
#include "sentrel/internal/http/server/server.h"

namespace sentrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class OffloadTest : public ::testing::Test {
 protected:
  // The handler runs inside the pool's middleware, except on /light.
  void Start(OffloadOptions o, Handler h) {
    o.runInline = [](const Request& r) { return r.Path() == "/light"; };
    pool_ = std::make_unique<Offload>(o);
    Handler inner = pool_->AsMiddleware()(std::move(h));
    ServerOptions so;
    so.bodyGrace = 500ms;
    srv_ = std::make_unique<Server>(so);
    srv_->SetHandler([inner](ResponseWriter& w, Request& r) {
      if (r.Path() == "/light") return (void)w.Write("light");
      inner(w, r);
    });
    srv_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(srv_->Listen());
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  void TearDown() override {
    if (serving_.joinable()) {
      (void)srv_->Shutdown(2s);
      serving_.join();
    }
    pool_.reset();
  }
  tcp::socket Connect() {
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
    return s;
  }
  void Send(tcp::socket& s, const std::string& path, const std::string& method = "GET") {
    asio::write(s, asio::buffer(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  }
  // Reads one reply whole (its header and Content-Length bytes), or what came before limit.
  static std::string ReadReply(tcp::socket& s, std::chrono::milliseconds limit = 10s) {
    std::string got;
    char buf[65536];
    s.non_blocking(true);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head &&
            got.size() >= head + 4 + std::stoull(got.substr(cl + 16, got.find("\r\n", cl) - cl - 16)))
          break;
      }
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  static int StatusOf(const std::string& reply) { return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : -1; }
  std::string Get(const std::string& path, const std::string& method = "GET") {
    auto s = Connect();
    Send(s, path, method);
    return ReadReply(s);
  }

  asio::io_context ioc_;
  std::unique_ptr<Offload> pool_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
};

// Every worker blocked: the light route still answers at once, the requests over the limit
// are refused at once with Retry-After, and the rest are all answered once the workers free.
class OffloadInlineTest : public OffloadTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OffloadInlineTest, HeavyHandlersNeitherBlockLightRoutesNorQueueWithoutBound) {
  OffloadOptions o;
  o.inlineLimit = GetParam();
  o.workers = 2;
  o.readers = 2;
  o.inFlightLimit = 6;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  Start(o, [&](ResponseWriter& w, Request&) {
    ++ran;
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    (void)w.Write("heavy");
  });
  std::vector<tcp::socket> heavy;
  for (int i = 0; i < 6; ++i) {
    heavy.push_back(Connect());
    Send(heavy.back(), "/db", i % 2 ? "POST" : "GET");
  }
  const auto until = Clock::now() + 5s;
  while (pool_->InFlight() < 6 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool_->InFlight(), 6u);
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(StatusOf(Get("/light")), 200);
    // Far from the 5 s the heavy handlers hold the workers; room for a stalled thread.
    EXPECT_LT(Clock::now() - start, 3s);
  }
  const auto start = Clock::now();
  std::string refused = Get("/db");
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_LT(Clock::now() - start, 3s);
  release = true;
  for (auto& s : heavy) {
    std::string r = ReadReply(s);
    EXPECT_EQ(StatusOf(r), 200) << r;
    EXPECT_NE(r.find("heavy"), std::string::npos);
  }
  EXPECT_EQ(ran, 6);
}

// Without handlers on the I/O threads, and with one there (which the rest must cover for).
INSTANTIATE_TEST_SUITE_P(Inline, OffloadInlineTest, ::testing::Values(0u, 1u));

// Large replies that nobody reads hold the budget: further reads wait (writes do not) and are
// refused once they waited past the bound; when the holders go, the budget is free again.
TEST_F(OffloadTest, UnreadLargeRepliesHoldBackReadsUntilTheyGo) {
  OffloadOptions o;
  o.workers = 2;
  o.readers = 2;
  o.heldLimit = 8 * 1024 * 1024;
  o.largeReply = 1024 * 1024;
  o.maxWait = 700ms;
  const std::string big(6 * 1024 * 1024, 'x');
  Start(o, [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/big") {
      (void)w.Write(big);
      return;
    }
    // A streamed body counts once made.
    auto left = std::make_shared<int>(20);
    (void)w.Stream([left](std::string& out) {
      out.append(100, 's');
      return --*left == 0;
    });
  });
  std::vector<tcp::socket> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(Connect());
    Send(unread.back(), "/big");
  }
  auto until = Clock::now() + 5s;
  while (pool_->Held() < 2 * big.size() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool_->Held(), 2 * big.size());
  // A write is not held back; a read is, and gets 503 after the bound.
  std::string w = Get("/small", "POST");
  EXPECT_EQ(StatusOf(w), 200) << w;
  EXPECT_NE(w.find(std::string(2000, 's')), std::string::npos);
  auto start = Clock::now();
  EXPECT_EQ(StatusOf(Get("/small")), 503);
  EXPECT_GE(Clock::now() - start, o.maxWait);
  // The holders go: their replies are freed and reads run again.
  unread.clear();
  until = Clock::now() + 5s;
  while (pool_->Held() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool_->Held(), 0u);
  EXPECT_EQ(StatusOf(Get("/small")), 200);
  // A reader takes the whole of a large reply.
  std::string whole = Get("/big");
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, big.size());
}

}  // namespace
}  // namespace sentrel::http
