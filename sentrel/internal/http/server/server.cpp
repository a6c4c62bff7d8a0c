#include "sentrel/internal/http/server/server.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace sentrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// A connection's strand as its own type: a type-erased executor cannot hold it without a heap
// block, and every operation on the stream would make one.
using ConnExecutor = asio::strand<asio::io_context::executor_type>;
using ConnSocket = tcp::socket::rebind_executor<ConnExecutor>::other;
using ConnStream = beast::basic_stream<tcp, ConnExecutor, beast::unlimited_rate_policy>;
}  // namespace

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

// A string body that grows as bytes arrive. Beast's own string body reserves the declared
// Content-Length before the first byte comes, so a client could make the process map 64 MiB
// per connection by announcing it.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& b) { return b.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<GrowingBody>;

// A line feed without the carriage return before it.
bool HasBareLineFeed(const beast::flat_buffer::const_buffers_type& b) {
  const char* p = static_cast<const char*>(b.data());
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return true;
  return false;
}

// A Transfer-Encoding whose codings are all "chunked" (compared without regard to case).
bool OnlyChunked(std::string_view te) {
  bool any = false;
  while (!te.empty()) {
    auto comma = te.find(',');
    std::string_view item = te.substr(0, comma);
    te = comma == std::string_view::npos ? std::string_view() : te.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    if (!EqualFold(item, "chunked")) return false;
    any = true;
  }
  return any;
}

// Fixed replies the server sends on its own, always closing the connection.
std::string CloseReply(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string body = std::to_string(status) + " " + std::string(reason.data(), reason.size());
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConnSocket sock, Server::Impl* srv);
  void Start();
  // Closes the connection if it is between requests; true when it did.
  void CloseIfIdle();
  // Closes the connection whatever it is doing.
  void Abort();
  // Since when the connection is idle (steady-clock ticks), 0 when it is not.
  std::int64_t IdleSince() const { return idleSince_.load(); }

 private:
  enum class Phase { idle, header, body };

  // Runs one step of the connection's work; whatever it throws ends this connection only.
  template <class F>
  void Guarded(F&& f);
  void WaitForRequest();
  void NewParser();
  void ReadMore();
  void OnRead(beast::error_code ec, std::size_t n);
  void Feed();
  void OnHeader();
  void Admitted(Admission adm);
  void BeginBody();
  void BodyDeadline();
  void Dispatch();
  void SendReply();
  // Writes the next slice of a body sent whole (the header block with the first).
  void SendSlice(bool close);
  // Writes the next part of a streamed body; fill makes it from the source first.
  void SendPart(bool close, bool fill);
  // The deadline of the write that starts now and carries `bytes`.
  void WriteDeadline(std::size_t bytes);
  // False (and the request refused) when the body's budget cannot take n more bytes.
  bool TakeBodyBudget(std::size_t n);
  void OnWritten(beast::error_code ec, bool close);
  void Refuse(int status);
  void ReadFailed(beast::error_code ec);
  void Linger();
  void Drain();
  void Close();
  void EndActive();
  void ReleaseBudget();

  ConnStream stream_;
  // The strand as handlers see it, made once for the connection's requests.
  asio::any_io_executor executor_;
  Server::Impl* srv_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  // Held in place: a kept-alive connection makes no heap block for each request's objects.
  std::optional<ResponseWriter> writer_;
  std::optional<Request> req_;
  std::string out_;             // the reply's header block
  std::string outBody_;         // its body, or the part of a streamed body being sent
  std::string outTail_;         // what follows a streamed part: its end, and the body's end
  BodySource source_;           // the rest of a streamed body
  std::shared_ptr<void> keep_;  // what the reply holds until it is written
  std::size_t sent_ = 0;        // bytes of the reply written, or being written
  std::size_t sliceAt_ = 0;     // where the next slice of outBody_ starts
  std::string method_;
  unsigned version_ = 11;
  std::string remote_;
  Phase phase_ = Phase::idle;
  std::chrono::steady_clock::time_point bodyStart_;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::size_t bodyRead_ = 0;
  std::size_t headerRead_ = 0;  // header bytes the parser took so far
  std::size_t reserved_ = 0;    // bytes taken from the server's body budget
  bool chunkedBody_ = false;
  bool idle_ = true;  // between requests (guarded by the strand)
  // When the connection became idle, in steady-clock ticks; 0 while it is not. Read by the
  // acceptor when descriptors run out.
  std::atomic<std::int64_t> idleSince_{0};
  bool active_ = false;  // counted in the server's active requests
  bool closed_ = false;
  bool keepAlive_ = true;
  bool unreadBody_ = false;  // the request's body was left unread (admission refused it)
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
  std::atomic<std::size_t> bodyBytes{0};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  bool serving = false;
  bool served = false;

  explicit Impl(ServerOptions o)
      : opts(std::move(o)), ioc(static_cast<int>(opts.workers ? opts.workers : std::max(4u, UsableCpus()))) {}

  void Report(const std::string& what) {
    if (!opts.onError) return;
    try {
      opts.onError(what);
    } catch (...) {
      // Reporting must not become the next failure.
    }
  }

  bool TakeBudget(std::size_t n) {
    std::size_t cur = bodyBytes.load();
    do {
      if (n > opts.bodiesInFlightLimit || cur > opts.bodiesInFlightLimit - n) return false;
    } while (!bodyBytes.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void GiveBudget(std::size_t n) { bodyBytes.fetch_sub(n); }

  // After a large reply: the many small blocks its rows took are free again but sit inside the
  // allocator's heaps, which keep them from the system; give the free pages back, at most
  // once a second.
  // One that comes within the second after the last is not dropped but put off to the end of
  // that second, so the last reply of a burst is followed by a trim too.
  std::atomic<std::int64_t> lastTrim{0};
  std::atomic<bool> trimPending{false};
  void TrimSoon() {
    if (trimPending.exchange(true)) return;
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastTrim.load())) +
                     std::chrono::seconds(1);
    auto trim = [this] {
      trimPending = false;
      lastTrim = std::chrono::steady_clock::now().time_since_epoch().count();
      malloc_trim(0);
    };
    // Never at once: what the caller is about to free (a connection's last reply) is freed first.
    auto t = std::make_shared<asio::steady_timer>(ioc, std::max(due, now + std::chrono::milliseconds(20)));
    t->async_wait([t, trim](beast::error_code) { trim(); });
  }

  void Accept() {
    acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, ConnSocket s) {
      if (ec) {
        if (shuttingDown || ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
          // Idle connections must not lock out clients with a request: the longest idle give
          // way.
          CloseLongestIdle(8);
        }
        // A failing accept (out of descriptors) is retried shortly instead of spinning.
        auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
        t->async_wait([this, t](beast::error_code) {
          if (!shuttingDown) Accept();
        });
        return;
      }
      if (shuttingDown) return;
      try {
        beast::error_code oec;
        s.set_option(tcp::no_delay(true), oec);
        auto sess = std::make_shared<Session>(std::move(s), this);
        {
          std::lock_guard lk(mu);
          sessions.insert(sess);
        }
        sess->Start();
      } catch (const std::exception& e) {
        Report(std::string("http: accepting a connection failed: ") + e.what());
      }
      Accept();
    });
  }

  void CloseLongestIdle(std::size_t n) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Session>>> idle;
    {
      std::lock_guard lk(mu);
      for (const auto& s : sessions)
        if (auto since = s->IdleSince()) idle.emplace_back(since, s);
    }
    n = std::min(n, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) idle[i].second->CloseIfIdle();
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

  // One worker: runs the context until it is stopped. What escapes a handler is reported and
  // the worker goes back to serving, so no request can end the process.
  void Run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        Report(std::string("http: worker caught: ") + e.what());
      } catch (...) {
        Report("http: worker caught an unknown exception");
      }
    }
  }
};

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kLargeReply = 4 * 1024 * 1024;
constexpr std::size_t kUntimedReply = 64 * 1024;
constexpr std::size_t kSlice = 64 * 1024;
// Reply buffers up to this size are kept by a connection for its next request.
constexpr std::size_t kKeptBuffer = 4 * 1024;

Session::Session(ConnSocket sock, Server::Impl* srv)
    : stream_(std::move(sock)), executor_(stream_.get_executor()), srv_(srv), buf_(srv->opts.headerLimit + kReadChunk) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    remote_ += ":" + std::to_string(ep.port());
  }
}

template <class F>
void Session::Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    srv_->Report(std::string("http: connection ") + remote_ + " ended by: " + e.what());
    // A request not yet handed to the handler is told it failed; one whose reply is under way
    // loses its connection.
    if (!closed_ && phase_ != Phase::idle && !writer_) return Refuse(phase_ == Phase::header ? 400 : 500);
    Close();
  } catch (...) {
    srv_->Report("http: connection " + remote_ + " ended by an unknown exception");
    Close();
  }
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(),
                 [self = shared_from_this()] { self->Guarded([&] { self->WaitForRequest(); }); });
}

void Session::WaitForRequest() {
  idle_ = true;
  idleSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
  phase_ = Phase::idle;
  if (srv_->shuttingDown) return Close();
  if (buf_.size() > 0) {
    // Bytes of a pipelined request are here already.
    phase_ = Phase::header;
    idle_ = false;
    idleSince_ = 0;
    stream_.expires_after(srv_->opts.readHeaderTimeout);
    NewParser();
    return Feed();
  }
  stream_.expires_after(srv_->opts.idleTimeout);
  ReadMore();
}

void Session::NewParser() {
  parser_.emplace();
  headerRead_ = 0;
  // Beast applies its header limit to each call's window, not to the whole block, so the
  // block is counted here (Feed); the limit still caps any one field below what Beast can
  // store. The body limit is the admission's, set once it has decided.
  parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.headerLimit));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

void Session::ReadMore() {
  if (closed_) return;
  if (buf_.size() >= buf_.max_size()) return Refuse(431);
  std::size_t room = std::min(kReadChunk, buf_.max_size() - buf_.size());
  stream_.async_read_some(buf_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->Guarded([&] { self->OnRead(ec, n); });
  });
}

void Session::OnRead(beast::error_code ec, std::size_t n) {
  if (closed_) return;
  if (ec) return ReadFailed(ec);
  buf_.commit(n);
  if (phase_ == Phase::idle) {
    // The request's first byte: its header time-out starts now.
    phase_ = Phase::header;
    idle_ = false;
    idleSince_ = 0;
    stream_.expires_after(srv_->opts.readHeaderTimeout);
    NewParser();
  } else if (phase_ == Phase::body) {
    if (!TakeBodyBudget(n)) return;
    bodyRead_ += n;
    BodyDeadline();
  }
  Feed();
}

void Session::Feed() {
  for (;;) {
    beast::error_code ec;
    std::size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (phase_ == Phase::header) {
      headerRead_ += used;
      if (headerRead_ + (ec == bhttp::error::need_more ? buf_.size() : 0) > srv_->opts.headerLimit) {
        return Refuse(431);
      }
    }
    if (ec == bhttp::error::need_more) {
      // What a chunked body leaves unparsed is framing (a chunk's size line, the end of its
      // data, the trailer), never data: a line there that ends in a bare line feed is one the
      // parser waits on for ever, as no more bytes would make it whole.
      if (phase_ == Phase::body && chunkedBody_ && HasBareLineFeed(buf_.data())) return Refuse(400);
      return ReadMore();
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) return Refuse(431);
      if (ec == bhttp::error::body_limit) return Refuse(413);
      return Refuse(400);
    }
    if (phase_ == Phase::header && parser_->is_header_done()) return OnHeader();
    if (parser_->is_done()) {
      stream_.expires_never();
      return Dispatch();
    }
    if (used == 0) return ReadMore();
  }
}

void Session::ReadFailed(beast::error_code ec) {
  if (ec == beast::error::timeout) {
    // A body cut off half-way is told so; a header that never ends, or an idle connection,
    // just closes.
    if (phase_ != Phase::body) return Close();
    return Refuse(408);
  }
  if (phase_ == Phase::header && (ec == asio::error::eof || ec == bhttp::error::end_of_stream) && buf_.size() > 0) {
    return Refuse(400);
  }
  Close();
}

void Session::OnHeader() {
  stream_.expires_never();
  phase_ = Phase::body;
  active_ = true;
  srv_->active.fetch_add(1);
  auto& h = parser_->get();
  keepAlive_ = h.keep_alive();
  version_ = h.version();
  method_ = std::string(h.method_string());
  chunkedBody_ = false;
  if (auto te = h.find(bhttp::field::transfer_encoding); te != h.end()) {
    // Only chunked framing is understood; a body in any other coding cannot be read.
    if (!OnlyChunked(std::string_view(te->value().data(), te->value().size()))) return Refuse(501);
    chunkedBody_ = true;
  }
  auto target = h.target();
  req_.emplace(method_, std::string_view(target.data(), target.size()));
  // One more for the request id the request log adds when the client sent none.
  req_->Header().Reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())) + 1);
  for (const auto& f : h) {
    auto n = f.name_string();
    auto v = f.value();
    req_->Header().Add(std::string_view(n.data(), n.size()), std::string_view(v.data(), v.size()));
  }
  req_->SetRemoteAddr(remote_);
  req_->SetExecutor(executor_);
  if (!srv_->opts.admit) {
    Admission adm;
    adm.bodyLimit = srv_->opts.bodyLimit;
    return Admitted(std::move(adm));
  }
  // The decision may come from another thread; it is carried back onto this connection's
  // strand. A decision that never comes would leave the connection to the shutdown.
  std::weak_ptr<Session> weak = weak_from_this();
  auto ex = stream_.get_executor();
  auto once = std::make_shared<std::atomic<bool>>(false);
  srv_->opts.admit(*req_, [weak, ex, once](Admission adm) {
    if (once->exchange(true)) return;
    // The decision is moved, never copied: its apply step may hold what the check found.
    asio::dispatch(ex, [weak, adm = std::move(adm)]() mutable {
      if (auto self = weak.lock()) self->Guarded([&] { self->Admitted(std::move(adm)); });
    });
  });
}

void Session::Admitted(Admission adm) {
  if (closed_) return;
  if (adm.apply) adm.apply(*req_);
  if (parser_->is_done()) return Dispatch();
  if (!adm.readBody) {
    // The body stays unread, so the connection cannot carry another request.
    keepAlive_ = false;
    unreadBody_ = true;
    return Dispatch();
  }
  auto declared = parser_->content_length();
  if (declared && *declared > adm.bodyLimit) return Refuse(413);
  parser_->body_limit(adm.bodyLimit);
  parser_->eager(true);
  auto& h = parser_->get();
  if (auto it = h.find(bhttp::field::expect); it != h.end() && beast::iequals(it->value(), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(srv_->opts.bodyGrace);
    asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->Guarded([&] {
        if (ec) return self->Close();
        self->BeginBody();
      });
    });
    return;
  }
  BeginBody();
}

void Session::BeginBody() {
  bodyStart_ = std::chrono::steady_clock::now();
  bodyRead_ = 0;
  // Body bytes that came with the header count as well.
  if (!TakeBodyBudget(buf_.size())) return;
  BodyDeadline();
  Feed();
}

bool Session::TakeBodyBudget(std::size_t n) {
  if (n == 0) return true;
  if (!srv_->TakeBudget(n)) {
    Refuse(503);
    return false;
  }
  reserved_ += n;
  return true;
}

void Session::BodyDeadline() {
  const auto rate = std::max<std::size_t>(srv_->opts.minBodyRate, 1);
  auto allowed = srv_->opts.bodyGrace + std::chrono::milliseconds(bodyRead_ * 1000 / rate);
  stream_.expires_at(bodyStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed));
}

void Session::Dispatch() {
  stream_.expires_never();
  auto msg = parser_->release();
  parser_.reset();
  req_->SetBody(std::move(msg.body()));
  writer_.emplace();
  // The last reply's body buffer takes this one's body, when it is small enough to keep.
  outBody_.clear();
  writer_->ReuseBuffer(std::move(outBody_));
  // The completion runs either here, on the strand, or in a held reply's Complete, which holds
  // the reply's lock: Close abandons the reply under that lock before the connection is let
  // go, so the session is alive whenever this runs.
  writer_->SetOnComplete([this] {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Guarded([&] { self->SendReply(); }); });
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
  // 1xx, 204 and 304 replies carry no body and no length.
  const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  outBody_.clear();
  source_ = nullptr;
  if (bodyAllowed) outBody_ = writer_->TakeBody();
  if (bodyAllowed && writer_->Streamed()) {
    source_ = writer_->TakeSource();
    // A body that ends within its first part goes with its length, as any other reply.
    if (source_(outBody_)) source_ = nullptr;
  }
  std::size_t length = outBody_.size();
  if (source_ && method_ == "HEAD") {
    // HEAD gets the length without the body: count it part by part.
    for (bool done = false; !done;) {
      outBody_.clear();
      done = source_(outBody_);
      length += outBody_.size();
    }
    source_ = nullptr;
  }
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
  if (source_) {
    out_.append("Transfer-Encoding: chunked\r\n");
  } else if (bodyAllowed) {
    out_.append("Content-Length: ");
    out_.append(std::to_string(length));
    out_.append("\r\n");
  }
  if (close) {
    out_.append("Connection: close\r\n");
  } else if (version_ < 11) {
    // An HTTP/1.0 client closes unless told the connection stays.
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  // The body goes as a second buffer, taken from the writer: a large reply is held once.
  if (method_ == "HEAD") outBody_.clear();
  keep_ = writer_->TakeKeep();
  writer_.reset();
  req_.reset();
  ReleaseBudget();
  sent_ = 0;
  sliceAt_ = 0;
  if (source_) return SendPart(close, false);
  SendSlice(close);
}

void Session::SendSlice(bool close) {
  // A large body goes a slice at a time, each under its own deadline: the time allowed follows
  // what the client takes, not what the socket's buffers swallowed at the start.
  const std::size_t n = std::min(kSlice, outBody_.size() - sliceAt_);
  const std::size_t size = out_.size() + n;
  sent_ += size;
  // A small reply fits the socket's buffer, and its timer would only cost every request.
  if (sent_ > kUntimedReply) {
    WriteDeadline(size);
  } else {
    stream_.expires_never();
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(outBody_.data() + sliceAt_, n)};
  sliceAt_ += n;
  asio::async_write(stream_, bufs, [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
    self->Guarded([&] {
      if (!ec && !self->closed_ && self->sliceAt_ < self->outBody_.size()) {
        self->out_.clear();
        return self->SendSlice(close);
      }
      self->OnWritten(ec, close);
    });
  });
}

void Session::WriteDeadline(std::size_t bytes) {
  const auto rate = std::max<std::size_t>(srv_->opts.minBodyRate, 1);
  auto allowed = srv_->opts.bodyGrace + std::chrono::milliseconds(bytes * 1000 / rate);
  stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed));
}

void Session::SendPart(bool close, bool fill) {
  // out_ holds what goes before the part (the header block, for the first), outBody_ the part.
  bool last = false;
  if (fill) {
    out_.clear();
    outBody_.clear();
    last = source_(outBody_);
  }
  if (!outBody_.empty()) {
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof size, outBody_.size(), 16);
    out_.append(size, end);
    out_.append("\r\n");
  }
  outTail_.clear();
  if (!outBody_.empty()) outTail_.append("\r\n");
  if (last) {
    outTail_.append("0\r\n\r\n");
    source_ = nullptr;
  }
  const std::size_t size = out_.size() + outBody_.size() + outTail_.size();
  sent_ += size;
  WriteDeadline(size);
  std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(outBody_), asio::buffer(outTail_)};
  asio::async_write(stream_, bufs, [self = shared_from_this(), close, last](beast::error_code ec, std::size_t) {
    self->Guarded([&] {
      if (!ec && !last && !self->closed_) return self->SendPart(close, true);
      self->OnWritten(ec, close);
    });
  });
}

void Session::OnWritten(beast::error_code ec, bool close) {
  stream_.expires_never();
  const bool large = sent_ >= kLargeReply;
  // Small buffers stay for the next request; a large reply's are given back.
  for (std::string* b : {&out_, &outBody_, &outTail_}) {
    if (b->capacity() > kKeptBuffer) {
      std::string().swap(*b);
    } else {
      b->clear();
    }
  }
  source_ = nullptr;
  keep_ = nullptr;
  if (large) srv_->TrimSoon();
  EndActive();
  if (ec) return Close();
  // With the body still coming, a plain close would reset the connection under the reply.
  if (close && unreadBody_) return Linger();
  if (close) return Close();
  WaitForRequest();
}

void Session::EndActive() {
  if (active_) {
    active_ = false;
    srv_->RequestEnded();
  }
}

void Session::ReleaseBudget() {
  if (reserved_) {
    srv_->GiveBudget(reserved_);
    reserved_ = 0;
  }
}

void Session::Refuse(int status) {
  if (closed_) return;
  ReleaseBudget();
  parser_.reset();
  auto reply = std::make_shared<std::string>(CloseReply(status));
  stream_.expires_after(srv_->opts.bodyGrace);
  asio::async_write(stream_, asio::buffer(*reply),
                    [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
                      self->Guarded([&] {
                        if (ec) return self->Close();
                        self->Linger();
                      });
                    });
}

void Session::Linger() {
  // Closing with unread bytes in the socket would reset the connection and could destroy the
  // reply before the client reads it: stop sending, then read and drop what the client still
  // sends, for a short while.
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  buf_.clear();
  lingerUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  Drain();
}

void Session::Drain() {
  if (closed_) return;
  stream_.expires_at(lingerUntil_);
  buf_.clear();
  stream_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Guarded([&] {
      if (ec) return self->Close();
      self->Drain();
    });
  });
}

void Session::Close() {
  idleSince_ = 0;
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
  parser_.reset();
  source_ = nullptr;
  keep_ = nullptr;
  // A reply cut off half-way (a client that read nothing) leaves as much behind as one sent.
  if (sent_ >= kLargeReply || outBody_.size() >= kLargeReply) srv_->TrimSoon();
  ReleaseBudget();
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
unsigned Server::Workers() const { return impl_->opts.workers ? impl_->opts.workers : std::max(4u, UsableCpus()); }

Err Server::Listen() {
  std::string host, port;
  if (Err e = SplitHostPort(impl_->address, host, port)) {
    return Err::Wrap("listen tcp " + impl_->address, e);
  }
  int portNum = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || portNum < 0 || portNum > 65535) {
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
  const unsigned n = Workers();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->Run(); });
  {
    // The calling thread waits for the shutdown instead of running handlers itself, so that
    // Shutdown can stop the pool from any thread.
    std::unique_lock lk(impl_->mu);
    threads.emplace_back([this] { impl_->Run(); });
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
