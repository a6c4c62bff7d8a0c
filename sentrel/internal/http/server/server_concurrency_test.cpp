#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

#include <boost/asio.hpp>

#include "sentrel/internal/http/server/server.h"

namespace sentrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, ServerOptions o = {}) {
    srv_ = std::make_unique<Server>(o);
    srv_->SetHandler(std::move(h));
    srv_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(srv_->Listen());
    ASSERT_NE(srv_->Port(), 0);
    serving_ = std::thread([this] { serveErr_ = srv_->Serve(); });
  }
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
    boost::system::error_code wec;
    asio::write(s, asio::buffer(raw), wec);  // the server may answer and close before all is sent
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      got.append(buf, n);
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }

  asio::io_context ioc_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  Err serveErr_;
};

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
  std::string out =
      Exchange("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", "\r\n\r\nhi");
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_EQ(Exchange("NOT HTTP\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

TEST_F(ServerTest, HeaderTimeoutClosesTheConnection) {
  ServerOptions o;
  o.readHeaderTimeout = 100ms;
  std::atomic<int> calls{0};
  Start(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        w.WriteHeader(204);
      },
      o);
  auto start = std::chrono::steady_clock::now();
  std::string out = Exchange("GET / HTTP/1.1\r\nHost: x\r\n", "", 10s);  // never finishes its header
  EXPECT_TRUE(out.empty());
  // Closed by the server, not by the client giving up; room for a thread stalled by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(calls, 0);
  // An idle kept-alive connection is not cut by the header time-out.
  tcp::socket s(ioc_);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  char buf[512];
  std::size_t n = s.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("204"), std::string::npos);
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
  std::thread client([&] { (void)Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 10s); });
  for (int i = 0; i < 10000 && srv_->ActiveRequests() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(srv_->ActiveRequests(), 1);
  auto start = std::chrono::steady_clock::now();
  Err e = srv_->Shutdown(200ms);
  EXPECT_TRUE(e);
  // Cut at the deadline, not when the client gives up; room for a thread stalled by a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  serving_.join();
  client.join();
  EXPECT_FALSE(serveErr_);
  // Completing it now reaches nothing.
  std::lock_guard lk(mu);
  EXPECT_FALSE(held->Complete([](ResponseWriter& w) { (void)w.Write("late"); }));
}

TEST_F(ServerTest, BlockedHandlersLeaveTheOthersServed) {
  ServerOptions o;
  o.workers = 4;
  std::mutex gate;
  gate.lock();
  std::atomic<int> blocked{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") {
          ++blocked;
          std::lock_guard lk(gate);  // stands for a long database call
        }
        w.WriteHeader(204);
      },
      o);
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i)
    slow.emplace_back([&] { (void)Exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "204", 5s); });
  for (int i = 0; i < 10000 && blocked < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(blocked, 3);
  EXPECT_NE(Exchange("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "204", 5s).find("204"), std::string::npos);
  gate.unlock();
  for (auto& t : slow) t.join();
}

// Requests built to break the server: each gets its answer (or a closed connection), and the
// server keeps answering the next client.
TEST_F(ServerTest, HostileRequestsEndOnlyTheirOwnConnection) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    EXPECT_FALSE(w.Write(r.Body()));
  });
  const std::string big(70000, 'a');
  const std::string chunkedHead = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    const char* status;  // the reply's first line
  } cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"long name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"long token", "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(533000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"many fields",
       "GET / HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string f;
             for (int i = 0; i < 5000; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
             return f;
           }() +
           "\r\n",
       "HTTP/1.1 431 "},
      {"long trailer", chunkedHead + "1\r\na\r\n0\r\nX-T: " + big + "\r\n\r\n", "HTTP/1.1 4"},
      {"bad chunk size", chunkedHead + "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"chunk without end of line", chunkedHead + "3\r\nabcX0\r\n\r\n", "HTTP/1.1 400 "},
      {"chunk lines ending in a line feed only", chunkedHead + "3\nabc\n0\n\n", "HTTP/1.1 400 "},
      {"chunk size line ending in a line feed only", chunkedHead + "3\r\nabc\r\n0\n\r\n", "HTTP/1.1 400 "},
      {"a coding before chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"declared body too long", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    std::string out = Exchange(c.raw, "\r\n\r\n");
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << c.name << ": " << out.substr(0, 80);
    EXPECT_NE(Exchange("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("200 OK"), std::string::npos)
        << "after " << c.name;
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(cases)));
}

// Framing the parser leaves to us: line feeds inside chunk data are data, an HTTP/1.0 client
// that asks to keep its connection is told it is kept, and one that does not is closed.
TEST_F(ServerTest, ChunkDataAndHttp10Connections) {
  Start([](ResponseWriter& w, Request& r) { EXPECT_FALSE(w.Write("[" + r.Body() + "]")); });
  std::string out = Exchange(
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n4\r\na\nb\n\r\n"
      "2\r\n\n\n\r\n0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\n[a\nb\n\n\n]"), std::string::npos) << out;

  tcp::socket s(ioc_);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
  auto reply = [&](const std::string& req) {
    asio::write(s, asio::buffer(req));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec && got.find("]") == std::string::npos) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return got;
  };
  for (int i = 0; i < 2; ++i) {
    out = reply("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << out;
  }
  out = Exchange("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "\r\n[]") << "closed after the reply";
}

// What throws on an I/O thread, outside any handler's recovery, ends only that request.
TEST_F(ServerTest, AnExceptionInAnAdmissionEndsOnlyThatRequest) {
  ServerOptions o;
  std::atomic<int> reported{0};
  o.onError = [&](const std::string&) { ++reported; };
  o.admit = [](Request& r, std::function<void(Admission)> done) {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    done({});
  };
  Start([](ResponseWriter& w, Request&) { w.WriteHeader(204); }, o);
  EXPECT_EQ(Exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 500 ", 0), 0u);
  EXPECT_NE(Exchange("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("204"), std::string::npos);
  EXPECT_EQ(reported, 1);
}

// The admission sees the header before any of the body; a refused body is never read, and
// what is read counts against the budget of bodies in flight.
TEST_F(ServerTest, AdmissionDecidesBeforeTheBody) {
  ServerOptions o;
  o.bodiesInFlightLimit = 1000;
  std::atomic<int> admitted{0};
  o.admit = [&](Request& r, std::function<void(Admission)> done) {
    ++admitted;
    EXPECT_TRUE(r.Body().empty());
    Admission a;
    a.readBody = r.Header().Get("Authorization") == "yes";
    a.bodyLimit = 600;
    // Decided on another thread, as a slow check would.
    std::thread([done, a] { done(a); }).detach();
  };
  Start([](ResponseWriter& w, Request& r) { EXPECT_FALSE(w.Write("[" + r.Body() + "]")); }, o);
  // Refused: the handler runs with no body, the unread body never arrives, the connection closes.
  std::string out = Exchange("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\nabc");
  EXPECT_NE(out.find("\r\n\r\n[]"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  // Admitted: read as usual, also after 100-continue.
  out = Exchange(
      "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      "[abc]");
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_EQ(Exchange("POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 601\r\n\r\n")
                .rfind("HTTP/1.1 413 ", 0),
            0u);
  // The budget counts the bytes that came, not what a body may still bring: unfinished uploads,
  // declared or chunked, that sent a few bytes leave room for others...
  const std::string admittedHead = "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n";
  const std::string push = admittedHead + "Content-Length: 500\r\n\r\n" + std::string(500, 'b');
  std::vector<std::unique_ptr<tcp::socket>> held;
  auto hold = [&](const std::string& raw) {
    held.push_back(std::make_unique<tcp::socket>(ioc_));
    held.back()->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
    asio::write(*held.back(), asio::buffer(raw));
  };
  hold(admittedHead + "Content-Length: 600\r\n\r\nab");
  hold(admittedHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n");
  hold(admittedHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n");
  std::this_thread::sleep_for(100ms);
  out = Exchange(push, "]");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out;
  // ...while two bodies of 550 and 500 bytes cannot be held at once within 1000 bytes, but one
  // after the other can.
  hold(admittedHead + "Content-Length: 600\r\n\r\n" + std::string(550, 'a'));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Exchange(push).rfind("HTTP/1.1 503 ", 0), 0u);
  held.clear();
  std::this_thread::sleep_for(100ms);
  out = Exchange(push, "]");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_EQ(admitted, 10);
}

// Slow and idle clients lose their connection instead of holding it for ever.
TEST_F(ServerTest, IdleConnectionsAndSlowBodiesAreCutOff) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  o.bodyGrace = 300ms;
  o.minBodyRate = 100;  // bytes per second
  Start([](ResponseWriter& w, Request& r) { EXPECT_FALSE(w.Write(r.Body())); }, o);
  auto closedWithin = [&](tcp::socket& s, std::chrono::milliseconds limit, std::string* got) {
    auto end = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return true;
      if (got) got->append(buf, n);
    }
    return false;
  };
  auto connect = [&] {
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
    return s;
  };
  {
    auto s = connect();  // never sends a byte
    EXPECT_TRUE(closedWithin(s, 3s, nullptr));
  }
  {
    auto s = connect();  // one request, then idle
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    EXPECT_TRUE(closedWithin(s, 3s, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  }
  {
    auto s = connect();  // a body a byte at a time, far below the minimum rate
    asio::write(s, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")));
    auto start = std::chrono::steady_clock::now();
    std::string got;
    bool closed = false;
    s.non_blocking(true);
    for (int i = 0; i < 100 && !closed; ++i) {
      boost::system::error_code ec;
      s.write_some(asio::buffer("x", 1), ec);
      closed = closedWithin(s, 100ms, &got);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The 408 may be lost to the reset that the next byte causes.
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 408 ", 0) == 0) << got;
  }
  // A body at a decent rate is read whole.
  std::string body(1000, 'y');
  EXPECT_NE(Exchange("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + body, body)
                .find(body),
            std::string::npos);
}

// A large reply to a client that reads it slowly gets time in proportion to its size.
std::string Unchunk(std::string_view s);

// A large reply reaches a client that keeps reading, however long it takes in all; a client
// that stops reading is closed once the socket's buffers are full and the grace has passed,
// whatever is left of its reply, whole or streamed.
TEST_F(ServerTest, ALargeReplyGoesToAReaderAndNotToAClientThatStopped) {
  ServerOptions o;
  // The grace covers a reader stalled by a loaded machine; the reading still outlasts it twice.
  o.bodyGrace = 1s;
  o.minBodyRate = 1024 * 1024;  // bytes per second: a 64 KiB slice may take 62 ms more
  const std::string big(32 * 1024 * 1024, 'z');
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/whole") {
          EXPECT_FALSE(w.Write(big));
          return;
        }
        auto left = std::make_shared<std::size_t>(big.size());
        EXPECT_FALSE(w.Stream([left](std::string& out) {
          const std::size_t n = std::min<std::size_t>(*left, 64 * 1024);
          out.append(n, 'z');
          *left -= n;
          return *left == 0;
        }));
      },
      o);
  for (const char* path : {"/whole", "/streamed"}) {
    const std::string get = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Read in bites of at most 64 KiB with pauses of at least 5 ms: the whole takes 2.5 s or
    // more, over twice the grace.
    tcp::socket reader(ioc_);
    reader.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
    asio::write(reader, asio::buffer(get));
    std::string got;
    got.reserve(big.size() + 4096);
    char buf[64 * 1024];
    boost::system::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    while (!ec) {
      std::size_t n = reader.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * o.bodyGrace) << path;
    const std::size_t head = got.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::string_view(path) == "/whole" ? got.size() - head : Unchunk(got.substr(head)).size(), big.size())
        << path;

    // Sends the request and reads nothing: the server gives up on it.
    tcp::socket idle(ioc_);
    idle.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
    asio::write(idle, asio::buffer(get));
    std::this_thread::sleep_for(100ms);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (srv_->ActiveRequests() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(srv_->ActiveRequests(), 0) << path << ": a client that reads nothing holds its reply";
    got.clear();
    ec = {};
    while (!ec) {
      std::size_t n = idle.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
    }
    EXPECT_LT(got.size(), big.size()) << path;
  }
}

// Undoes chunked framing; empty when the framing is broken or has no end.
std::string Unchunk(std::string_view s) {
  std::string out;
  for (;;) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return "";
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + eol, n, 16);
    if (ec != std::errc() || p != s.data() + eol || s.size() < eol + 2 + n + 2) return "";
    if (n == 0) return s.substr(eol + 2) == "\r\n" ? out : "";
    out.append(s.substr(eol + 2, n));
    s.remove_prefix(eol + 2 + n + 2);
  }
}

// A streamed body reaches the client byte for byte: in chunks when it takes more than one
// part, with its length when it ends in the first, and HEAD gets the length alone.
TEST_F(ServerTest, StreamedBodiesKeepTheirBytes) {
  std::string whole;
  for (int i = 0; i < 200000; ++i) whole += std::to_string(i) + ",";
  Start([&](ResponseWriter& w, Request& r) {
    const std::size_t part = r.Path() == "/one" ? whole.size() : 40000;
    EXPECT_FALSE(w.Write("<"));  // what was written before comes first
    EXPECT_FALSE(w.Stream([&, at = std::size_t(0), part](std::string& out) mutable {
      out.append(whole, at, part);
      at += part;
      return at >= whole.size();
    }));
    EXPECT_TRUE(w.Write("late"));  // nothing may follow the source
  });
  const std::string req = "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const std::string path : {"/many", "/one"}) {
    SCOPED_TRACE(path);
    std::string got = Exchange("GET " + path + " " + req, "", 5s);
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
    std::string head = got.substr(0, end), body = got.substr(end + 4);
    if (path == "/many") {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      EXPECT_GT(Count(body, "\r\n"), 60);  // 33 parts
      body = Unchunk(body);
    } else {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(whole.size() + 1)), std::string::npos) << head;
    }
    EXPECT_TRUE(body == "<" + whole) << body.size();
  }
  std::string got = Exchange("HEAD /many " + req, "", 5s);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(whole.size() + 1) + "\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

// A client that stops reading a streamed reply is cut off once it is behind the least rate
// for what was sent, and the server serves the others meanwhile.
TEST_F(ServerTest, AStalledReaderOfAStreamedReplyIsCutOff) {
  ServerOptions o;
  o.bodyGrace = 200ms;
  o.minBodyRate = 32 * 1024 * 1024;
  std::atomic<int> parts{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/health") return (void)w.Write("ok");
        EXPECT_FALSE(w.Stream([&](std::string& out) {
          out.append(64 * 1024, 'p');
          return ++parts >= 100000;  // 6 GB: never read to the end here
        }));
      },
      o);
  tcp::socket s(ioc_);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv_->Port())});
  asio::write(s, asio::buffer(std::string("GET /list HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(Exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("ok"), std::string::npos);
  // Parts are made only as fast as the socket takes them, then none: the reply is cut off.
  std::this_thread::sleep_for(1500ms);
  const int made = parts;
  EXPECT_LT(made, 1000);
  s.non_blocking(true);
  char buf[65536];
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 3s; !ended && std::chrono::steady_clock::now() < end;) {
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block)
      std::this_thread::sleep_for(1ms);
    else if (ec)
      ended = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(parts.load(), made);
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
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "no.such.host.invalid:80"}) {
    Server c;
    c.SetAddress(bad);
    EXPECT_TRUE(c.Listen()) << bad;
  }
}

}  // namespace
}  // namespace sentrel::http
