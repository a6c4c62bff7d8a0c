#include "sentrel/internal/http/server/server.h"

#include <sched.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace sentrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Err SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return Err::New("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return Err::New("missing port in address");
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    if (port.find(':') != std::string::npos) return Err::New("too many colons in address");
    return {};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Err::New("missing port in address");
  if (addr.find(':') != colon) return Err::New("too many colons in address");
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return {};
}

namespace {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The Date header, formatted once per second.
std::string HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

}  // namespace

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, Server::Impl* srv);
  void Start();
  // Closes the connection if it is between requests; true when it did.
  void CloseIfIdle();
  // Closes the connection whatever it is doing.
  void Abort();

 private:
  void WaitForRequest();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Dispatch();
  void SendReply();
  void OnWritten(beast::error_code ec, bool close);
  void BadRequest();
  void Close();
  void EndActive();

  beast::tcp_stream stream_;
  Server::Impl* srv_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<ResponseWriter> writer_;
  std::unique_ptr<Request> req_;
  std::string out_;
  std::string method_;
  std::string remote_;
  bool idle_ = true;     // between requests (guarded by the strand)
  bool active_ = false;  // counted in the server's active requests
  bool closed_ = false;
  bool keepAlive_ = true;
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  std::string address;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<int> port{0};
  std::atomic<bool> shuttingDown{false};
  std::atomic<int> active{0};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  bool serving = false;
  bool served = false;

  explicit Impl(ServerOptions o)
      : opts(o), ioc(static_cast<int>(o.workers ? o.workers : std::max(4u, UsableCpus()))) {}

  void Accept() {
    acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (shuttingDown || ec == asio::error::operation_aborted) return;
        // A failing accept (out of descriptors) is retried shortly instead of spinning.
        auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
        t->async_wait([this, t](beast::error_code) {
          if (!shuttingDown) Accept();
        });
        return;
      }
      if (shuttingDown) return;
      s.set_option(tcp::no_delay(true));
      auto sess = std::make_shared<Session>(std::move(s), this);
      {
        std::lock_guard lk(mu);
        sessions.insert(sess);
      }
      sess->Start();
      Accept();
    });
  }

  void Forget(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  void RequestEnded() {
    if (active.fetch_sub(1) == 1) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
};

namespace {

Session::Session(tcp::socket sock, Server::Impl* srv) : stream_(std::move(sock)), srv_(srv) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    remote_ += ":" + std::to_string(ep.port());
  }
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Session::WaitForRequest() {
  idle_ = true;
  if (srv_->shuttingDown) return Close();
  if (buf_.size() > 0) return ReadHeader();
  // A kept-alive connection may wait for its next request without limit; the header time-out
  // starts with the request's first byte.
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](beast::error_code ec) {
                                if (ec || self->closed_) return self->Close();
                                self->ReadHeader();
                              });
}

void Session::ReadHeader() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(1 << 20);
  parser_->body_limit(srv_->opts.bodyLimit);
  stream_.expires_after(srv_->opts.readHeaderTimeout);
  bhttp::async_read_header(stream_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnHeader(ec);
                           });
}

void Session::OnHeader(beast::error_code ec) {
  stream_.expires_never();
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || closed_) {
      return Close();
    }
    return BadRequest();
  }
  idle_ = false;
  active_ = true;
  srv_->active.fetch_add(1);
  auto& h = parser_->get();
  if (auto it = h.find(bhttp::field::expect);
      it != h.end() && beast::iequals(it->value(), "100-continue") && !parser_->is_done()) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, h.version()};
    beast::error_code wec;
    bhttp::write(stream_, cont, wec);
    if (wec) return Close();
  }
  ReadBody();
}

void Session::ReadBody() {
  if (parser_->is_done()) return OnBody({});
  bhttp::async_read(stream_, buf_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->OnBody(ec);
                    });
}

void Session::OnBody(beast::error_code ec) {
  if (ec) {
    if (ec == bhttp::error::body_limit) return BadRequest();
    return Close();
  }
  Dispatch();
}

void Session::Dispatch() {
  auto msg = parser_->release();
  parser_.reset();
  keepAlive_ = msg.keep_alive();
  method_ = std::string(msg.method_string());
  auto target = msg.target();
  req_ = std::make_unique<Request>(std::string(msg.method_string()),
                                   std::string_view(target.data(), target.size()));
  for (const auto& f : msg) {
    auto n = f.name_string();
    auto v = f.value();
    req_->Header().Add(std::string_view(n.data(), n.size()), std::string_view(v.data(), v.size()));
  }
  req_->SetBody(std::move(msg.body()));
  req_->SetRemoteAddr(remote_);
  req_->SetExecutor(stream_.get_executor());
  writer_ = std::make_unique<ResponseWriter>();
  std::weak_ptr<Session> weak = weak_from_this();
  auto self = shared_from_this();
  writer_->SetOnComplete([self] {
    asio::dispatch(self->stream_.get_executor(), [self] { self->SendReply(); });
  });
  try {
    srv_->handler(*writer_, *req_);
  } catch (...) {
    // The handler chain has its own recovery; this is the last line for what escapes it.
    if (writer_->Status() == 0) writer_->WriteHeader(500);
  }
  if (writer_->Deferred()) return;
  writer_->HandlerReturned();
}

void Session::SendReply() {
  if (closed_ || !writer_) return;
  // The reply is written as one buffer: the header block we format here and the body.
  const int status = writer_->StatusOrOK();
  const bool close = !keepAlive_ || srv_->shuttingDown;
  out_.clear();
  out_.append("HTTP/1.1 ");
  out_.append(std::to_string(status));
  out_.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out_.append(reason.data(), reason.size());
  out_.append("\r\n");
  bool hasDate = false;
  for (const auto& [k, v] : writer_->Header().All()) {
    // Framing is ours to decide.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    hasDate = hasDate || EqualFold(k, "Date");
    out_.append(k);
    out_.append(": ");
    out_.append(v);
    out_.append("\r\n");
  }
  if (!hasDate) {
    out_.append("Date: ");
    out_.append(HttpDate());
    out_.append("\r\n");
  }
  // 1xx, 204 and 304 replies carry no body and no length.
  const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  if (bodyAllowed) {
    out_.append("Content-Length: ");
    out_.append(std::to_string(writer_->Body().size()));
    out_.append("\r\n");
  }
  if (close) out_.append("Connection: close\r\n");
  out_.append("\r\n");
  if (bodyAllowed && method_ != "HEAD") out_.append(writer_->Body());
  writer_.reset();
  req_.reset();
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                      self->OnWritten(ec, close);
                    });
}

void Session::OnWritten(beast::error_code ec, bool close) {
  EndActive();
  if (ec || close) return Close();
  WaitForRequest();
}

void Session::EndActive() {
  if (active_) {
    active_ = false;
    srv_->RequestEnded();
  }
}

void Session::BadRequest() {
  static const std::string kReply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  asio::async_write(stream_, asio::buffer(kReply),
                    [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
}

void Session::Close() {
  if (!closed_) {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
  if (writer_ && writer_->Deferred()) {
    // A held reply whose connection is gone completes into nothing.
    writer_->Defer()->Abandon();
    writer_->SetOnComplete(nullptr);
  }
  writer_.reset();
  req_.reset();
  EndActive();
  srv_->Forget(shared_from_this());
}

void Session::CloseIfIdle() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->Close();
  });
}

void Session::Abort() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

}  // namespace

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(opts)) {}

Server::~Server() {
  if (impl_) {
    impl_->ioc.stop();
  }
}

void Server::SetHandler(Handler h) { impl_->handler = std::move(h); }
void Server::SetAddress(std::string addr) { impl_->address = std::move(addr); }
const std::string& Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port.load(); }
int Server::ActiveRequests() const { return impl_->active.load(); }

Err Server::Listen() {
  std::string host, port;
  if (Err e = SplitHostPort(impl_->address, host, port)) {
    return Err::Wrap("listen tcp " + impl_->address, e);
  }
  int portNum = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || portNum < 0 ||
      portNum > 65535) {
    return Err::New("listen tcp " + impl_->address + ": invalid port " + port);
  }
  beast::error_code bec;
  asio::ip::address addr;
  if (host.empty()) {
    addr = asio::ip::address_v6::any();
  } else {
    addr = asio::ip::make_address(host, bec);
    if (bec) {
      tcp::resolver res(impl_->ioc);
      auto r = res.resolve(host, port, bec);
      if (bec || r.empty()) {
        return Err::New("listen tcp " + impl_->address + ": lookup " + host + ": " +
                        (bec ? bec.message() : "no such host"));
      }
      addr = r.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(portNum));
  tcp::acceptor acc(impl_->ioc);
  auto fail = [&](const char* what) {
    return Err::New("listen tcp " + impl_->address + ": " + what + ": " + bec.message());
  };
  acc.open(ep.protocol(), bec);
  if (bec && host.empty()) {
    // No IPv6 on this machine: every IPv4 address instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(portNum));
    bec.clear();
    acc.open(ep.protocol(), bec);
  }
  if (bec) return fail("socket");
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), bec);
  acc.set_option(asio::socket_base::reuse_address(true), bec);
  acc.bind(ep, bec);
  if (bec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return fail("listen");
  impl_->port = acc.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acc));
  return {};
}

Err Server::Serve() {
  if (!impl_->acceptor) return Err::New("http: Serve called without a listener");
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shuttingDown) return {};
    impl_->serving = true;
  }
  auto work = asio::make_work_guard(impl_->ioc);
  impl_->Accept();
  unsigned n = impl_->opts.workers ? impl_->opts.workers : std::max(4u, UsableCpus());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  {
    // The calling thread waits for the shutdown instead of running handlers itself, so that
    // Shutdown can stop the pool from any thread.
    std::unique_lock lk(impl_->mu);
    threads.emplace_back([this] { impl_->ioc.run(); });
    impl_->cv.wait(lk, [&] { return impl_->served; });
  }
  work.reset();
  impl_->ioc.stop();
  for (auto& t : threads) t.join();
  return {};
}

Err Server::Shutdown(std::chrono::nanoseconds deadline) {
  impl_->shuttingDown = true;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  auto closeIdle = [&] {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(impl_->mu);
      all.assign(impl_->sessions.begin(), impl_->sessions.end());
    }
    for (auto& s : all) s->CloseIfIdle();
  };
  closeIdle();
  Err result;
  {
    std::unique_lock lk(impl_->mu);
    bool done = impl_->cv.wait_for(lk, deadline, [&] { return impl_->active.load() == 0; });
    if (!done) result = Err::New("context deadline exceeded");
  }
  // What is left (requests past the deadline, connections that were half-way through a
  // header) is closed.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(impl_->mu);
    all.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  for (auto& s : all) s->Abort();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, std::chrono::seconds(1), [&] { return impl_->sessions.empty(); });
    impl_->served = true;
    impl_->cv.notify_all();
  }
  return result;
}

}  // namespace sentrel::http
