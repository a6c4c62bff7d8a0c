/*
 * Runs the whole service inside the test process and checks it over loopback HTTP, then checks
 * three parts without a server: the host announcement, the wording of module step failures and the
 * flag parser. Running sets its hooks on a new App, starts App::Main on a thread and waits for the
 * listening port; Do then sends blocking requests, and Stop sends a signal and returns the exit
 * code. Log lines are collected in Lines, so tests can assert on what the service logged as well
 * as on its replies.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/internal/wsc/wsc.h"

namespace sentrel::app {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

// Sends one request on a connection of its own, which closes on return. An empty `auth` sends no
// Authorization header at all. Network failures throw, as the calls are made without an error
// code, and a reply that never comes blocks the test.
Reply Do(int port, bhttp::verb method, const std::string& target, const std::string& auth = "") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (!auth.empty()) req.set(bhttp::field::authorization, auth);
  bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[bhttp::field::content_type])};
}

// Stands in for the agent's verifier: "Bearer <ns>:<role>[,<ns>:<role>...]" carries the
// scope entries; "Bearer bad" fails verification.
class FakeVerifier : public tokenverify::TokenVerifier {
 public:
  // Offers the entries to the callback in order and stops at the first decision. For
  // "other:admin,monitoring:viewer" the service's callback passes over the first entry because of
  // its namespace and grants on the second.
  Result<tokenverify::ScopeVerifyStatus> VerifyToken(std::string_view auth,
                                                     const tokenverify::ScopeCallback& cb) override {
    if (auth.rfind("Bearer ", 0) == 0 || auth.rfind("bearer ", 0) == 0) auth.remove_prefix(7);
    // A request without the header arrives here as an empty string, so it fails like a bad token
    // and gives 401 rather than 403.
    if (auth.empty() || auth == "bad") return Err::New("token is malformed");
    while (!auth.empty()) {
      auto comma = auth.find(',');
      std::string_view entry = auth.substr(0, comma);
      auth = comma == std::string_view::npos ? std::string_view() : auth.substr(comma + 1);
      auto colon = entry.find(':');
      auto st = cb("tid", entry.substr(0, colon), "/", entry.substr(colon + 1));
      if (st != tokenverify::kScopeNoDecision) return st;
    }
    // No entry decided. This is a successful verification without a grant, which middlewareAuth
    // answers with 403.
    return tokenverify::kScopeNone;
  }
};

// The service's threads append while the test counts, hence the lock. Count gives the number of
// lines that contain the text, not the number of occurrences.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  int Count(std::string_view needle) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : all) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// The service opens its databases in the working folder; each test program gets a folder
// of its own, so tests run side by side never share a database file.
struct OwnWorkingFolder {
  testkit::TempDir dir{"sentrel-app"};
  OwnWorkingFolder() { dir.Chdir(); }
};

// A running service in this process: -dev on a system-chosen port, the protection service
// counted as installed, the fake verifier, and signals sent by the test.
struct Running {
  App* app = new App();  // left alive: its detached tasks may still be finishing
  std::thread main;
  // Stays -1 until Main returns; Stop reads it after the join.
  std::atomic<int> code{-1};
  // Shared with the log output, which holds its own reference, so a detached task that logs after
  // this Running is gone still has somewhere to write.
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  // The hooks, the verifier and the extra routes are set before the thread starts, because Main
  // reads them without a lock.
  explicit Running(std::vector<std::string> args = {"-dev"}, bool withVerifier = true) {
    // Made once, by the first Running, and shared by the later ones in this process.
    static OwnWorkingFolder folder;
    // Reachable to the end (never destroyed), so leak checks do not count them.
    static auto* keep = new std::vector<App*>();
    keep->push_back(app);
    if (withVerifier) app->tokenVerifier = std::make_shared<FakeVerifier>();
    app->qrxInstalledOverride = [] { return Result<bool>(true); };
    app->watchSignals = false;
    app->listenOverride = "127.0.0.1:0";
    extraRoutes(*app);
    main = std::thread([this, args] { code = app->Main(args); });
    // Port 0 lets the system choose, and listenPort stays 0 until the listener is bound. The wait
    // is bounded at 10000 sleeps of 1 ms, about ten seconds; if the start fails, the port is still
    // 0 afterwards.
    for (int i = 0; i < 10000 && app->listenPort == 0; ++i) std::this_thread::sleep_for(1ms);
    auto l = lines;
    // Lines logged before this call are not collected, so tests should count differences or texts
    // that start-up does not produce.
    log::SetOutputs({log::NewLineOutput(
                        [l](std::string_view s) {
                          std::lock_guard lk(l->mu);
                          l->all.emplace_back(s);
                        },
                        false)},
                    log::Level::Info);
  }
  // Both routes sit on authRouter, behind the token check and inside its Recovery. A true Err
  // means failure, so EXPECT_FALSE on Write asserts that the write succeeded.
  static void extraRoutes(App& a) {
    a.authRouter.Handle("/api/monitoring/v1/panic",
                        [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("handler blew up"); });
    a.authRouter.Handle("/api/monitoring/v1/ok",
                        [](http::ResponseWriter& w, http::Request&) { EXPECT_FALSE(w.Write("ok")); });
  }
  int Port() const { return app->listenPort; }
  // Must be called once per Running: destroying a std::thread that has not been joined ends the
  // process.
  int Stop() {
    app->signalChannel.TrySend(SIGINT);
    main.join();
    return code;
  }
};

TEST(App, HealthCheckRoutesAndTokenCheck) {
  Running r;
  ASSERT_NE(r.Port(), 0);
  // No token is sent: the health check's prefix is admitted before the token check.
  auto h = Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/healthcheck");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"version":"1.0.0","build":"89"})");
  EXPECT_EQ(h.contentType, "application/json");
  EXPECT_EQ(Do(r.Port(), bhttp::verb::post, "/api/monitoring/v1/healthcheck").status, 405);
  EXPECT_EQ(Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/healthcheck/more").status, 404);
  EXPECT_EQ(Do(r.Port(), bhttp::verb::get, "/elsewhere").body, "404 page not found\n");

  struct Case {
    const char* target;
    const char* auth;
    int status;
    const char* line;  // a log line the case must produce
  };
  // "monitoring:operator" matches the namespace but none of the accepted roles, so the 403 line
  // says the namespace was valid. "Monitoring:admin" differs in case, so the namespace was never
  // seen and the other line is logged.
  const Case cases[] = {
      {"/api/monitoring/v1/av_counters", "", 401, "Failed to verify token"},
      {"/api/monitoring/v1/ok", "Bearer bad", 401, "Failed to verify token"},
      {"/api/monitoring/v1/ok", "Bearer other:admin,monitoring:viewer", 200, nullptr},
      {"/api/monitoring/v1/ok", "bearer monitoring:provider", 200, nullptr},
      {"/api/monitoring/v1/ok", "Bearer monitoring:operator", 403,
       "Access denied: no valid role, but valid resource namespace"},
      {"/api/monitoring/v1/ok", "Bearer other:admin", 403,
       "Access denied: no valid role and no valid resource namespace"},
      {"/api/monitoring/v1/ok", "Bearer Monitoring:admin", 403, "no valid resource namespace"},
      {"/api/monitoring/v1/ok", "Bearer monitoring:Admin", 403, "but valid resource namespace"},
      // Inside the prefix but no such route: 404 after the token check.
      {"/api/monitoringX", "Bearer monitoring:admin", 404, nullptr},
      {"/api/monitoringX", "", 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + c.auth);
    // The lines pile up over the cases and the first two produce the same text, so the count is
    // compared with the one before. middlewareAuth logs before it sets the status, so the line is
    // there once the reply has arrived.
    int before = c.line ? r.lines->Count(c.line) : 0;
    auto res = Do(r.Port(), bhttp::verb::get, c.target, c.auth);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401 || c.status == 403) {
      EXPECT_TRUE(res.body.empty());
    }
    if (c.line) {
      EXPECT_EQ(r.lines->Count(c.line), before + 1);
    }
  }
  // The token never reaches a log line.
  EXPECT_EQ(r.lines->Count("operator"), 0);
  EXPECT_EQ(r.Stop(), 0);
}

TEST(App, PanicGives500AndTheNextRequestIsServed) {
  Running r;
  auto p = Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/panic", "Bearer monitoring:admin");
  EXPECT_EQ(p.status, 500);
  // The body names the exception and leaves the stack out.
  EXPECT_EQ(p.body, "PANIC: handler blew up\n");
  EXPECT_EQ(p.contentType, "text/plain; charset=utf-8");
  // Recovery is nested several times around this route; a count of one shows that the innermost
  // caught the exception and the outer ones saw a normal return.
  EXPECT_EQ(r.lines->Count("PANIC: handler blew up, trace:"), 1);
  EXPECT_EQ(Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/ok", "Bearer monitoring:admin").body, "ok");
  EXPECT_EQ(Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/healthcheck").status, 200);
  EXPECT_EQ(r.Stop(), 0);
}

TEST(App, RequestLinesOutsideAndInsideThePrefixes) {
  Running r({"-dev"});  // -dev turns request-line logging on
  int before = r.lines->Count("msg=HTTP log=");
  Do(r.Port(), bhttp::verb::get, "/elsewhere");
  // The request logger wraps the whole server and again each prefix route. "/elsewhere" passes the
  // outer one alone and adds 1; the health check passes both and adds 2, which makes 3.
  EXPECT_EQ(r.lines->Count("msg=HTTP log="), before + 1);
  Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/healthcheck");
  EXPECT_EQ(r.lines->Count("msg=HTTP log="), before + 3);
  // Both lines come from the health check, as "/elsewhere" gave 404. The logged tab appears
  // escaped, as a backslash and a t.
  EXPECT_EQ(r.lines->Count("| 200 | \\t "), 2);
  EXPECT_EQ(r.Stop(), 0);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kStopLimit = 10s;  // the sanitizers slow every step several times over
#else
constexpr auto kStopLimit = 4s;  // below the 5 s shutdown deadline, with room for a loaded machine
#endif

TEST(App, ThousandHeldLongPollsEndAtTheStop) {
  struct rlimit rl {};
  // Client and server share this process, so a held connection takes two descriptors: 1000 polls
  // need about 2000, plus the service's own.
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
    rl.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  Running r;
  ASSERT_NE(r.app->wscManager, nullptr);
  auto first = Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/wsc_events?timeout=30s&timestamp=0",
                  "Bearer monitoring:viewer");
  ASSERT_EQ(first.status, 200);
  // Polling from the current stamp leaves nothing newer to report, so the polls below stay held.
  auto stamp = nlohmann::json::parse(first.body)["timestamp"].get<int64_t>();
  EXPECT_EQ(first.body, R"({"lastEvents":{},"timestamp":)" + std::to_string(stamp) + "}");

  constexpr int kHeld = 1000;
  asio::io_context ioc;
  std::atomic<int> ok{0}, failed{0};
  std::string target = "/api/monitoring/v1/wsc_events?timeout=60s&timestamp=" + std::to_string(stamp);
  // The asynchronous calls use these members by reference, so the handlers capture the shared
  // pointer to keep them alive.
  struct Conn {
    tcp::socket s;
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::string_body> res;
    explicit Conn(asio::io_context& io) : s(io) {}
  };
  std::vector<std::shared_ptr<Conn>> conns;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.Port()));
  for (int i = 0; i < kHeld; ++i) {
    auto c = std::make_shared<Conn>(ioc);
    conns.push_back(c);
    c->req = {bhttp::verb::get, target, 11};
    c->req.set(bhttp::field::host, "x");
    c->req.set(bhttp::field::authorization, "Bearer monitoring:viewer");
    // A chain ends in exactly one of the two counters, whichever step it fails at.
    c->s.async_connect(ep, [c, &ok, &failed](boost::system::error_code ec) {
      if (ec) return void(++failed);
      bhttp::async_write(c->s, c->req, [c, &ok, &failed](boost::system::error_code ec, std::size_t) {
        if (ec) return void(++failed);
        bhttp::async_read(c->s, c->buf, c->res, [c, &ok, &failed](boost::system::error_code ec, std::size_t) {
          if (ec || c->res.result_int() != 200) return void(++failed);
          ++ok;
        });
      });
    });
  }
  // Started after the connects are queued, so run() has work from the outset and returns when the
  // last chain has ended.
  std::thread io([&] { ioc.run(); });
  for (int i = 0; i < 10000 && r.app->wscManager->Held() < kHeld; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(r.app->wscManager->Held(), static_cast<std::size_t>(kHeld));
  // A health check is answered while they are held.
  EXPECT_EQ(Do(r.Port(), bhttp::verb::get, "/api/monitoring/v1/healthcheck").status, 200);

  auto start = std::chrono::steady_clock::now();
  int code = r.Stop();
  auto took = std::chrono::steady_clock::now() - start;
  // The counters are final only after this join.
  io.join();
  EXPECT_EQ(code, 0);
  // Well under the polls' 60 s timeout, and without sanitizers below the shutdown deadline too, so
  // the stop itself must have released them.
  EXPECT_LT(took, kStopLimit);
  EXPECT_EQ(ok, kHeld);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(r.lines->Count("poll is stopped - stop signal received"), kHeld);
  EXPECT_EQ(r.lines->Count("Exit module loop\" module=wsc"), 1);
}

TEST(App, AnnouncedHostFollowsTheListenAddress) {
  struct Case {
    const char* listen;
    const char* host;
  } cases[] = {
      {":8890", "localhost"},
      {"0.0.0.0:0", "localhost"},
      {"[::]:0", "localhost"},
      {"127.0.0.1:0", "localhost"},
      {"[::1]:0", "localhost"},
      {"localhost:1", "localhost"},
      {"LocalHost:1", "localhost"},
      {"127.0.0.2:0", "127.0.0.2"},
      {"192.168.1.5:80", "192.168.1.5"},
      {"[fe80::1]:80", "[fe80::1]"},
      {"[::ffff:127.0.0.1]:1", "localhost"},
      {"myhost:80", "myhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnnouncedHost(c.listen), c.host) << c.listen;
}

// The patch-management and vulnerability steps word their own failures, and initModules
// passes them on unwrapped.
TEST(App, ModuleStepsWordTheirOwnFailures) {
  // The working folder belongs to the whole process, so it is put back before the temporary one is
  // removed.
  const auto before = std::filesystem::current_path();
  std::string dir = (std::filesystem::temp_directory_path() / "sentrel-steps-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `dir` holds the real name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::filesystem::current_path(dir);
  std::filesystem::create_directory("monitoring.db");  // no database opens here
  App a;
  auto v = a.initVulnerabilitiesModule();
  ASSERT_FALSE(v);
  // rfind from position 0 tests for a prefix, which leaves the database's own wording free.
  EXPECT_EQ(v.error().Text().rfind("vulnerability module initialization failed: ", 0), 0u) << v.error().Text();
  Err e = a.initModules(cfg::Config{}, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e.Text().rfind("failed to create PM updates controller: pm updates module database initialization failed: ", 0),
      0u)
      << e.Text();
  std::filesystem::current_path(before);
  std::filesystem::remove_all(dir);
}

TEST(Flags, Rules) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    Flags want;
  };
  // "stray" ends the flags, so the "-verbose" after it has no effect; "0x10" is read as
  // hexadecimal, 16.
  const Case cases[] = {
      {{}, std::nullopt, {false, false, false, 10000}},
      {{"-dev", "--verbose", "-http-logs=true"}, std::nullopt, {true, true, true, 10000}},
      {{"-dev=false", "-scanRetention=500"}, std::nullopt, {false, false, false, 500}},
      {{"-scanRetention", "0x10"}, std::nullopt, {false, false, false, 16}},
      {{"-dev", "stray", "-verbose"}, std::nullopt, {true, false, false, 10000}},
      {{"--", "-verbose"}, std::nullopt, {false, false, false, 10000}},
      {{"-h"}, 0, {}},
      {{"--help"}, 0, {}},
      {{"-nope"}, 2, {}},
      {{"-scanRetention"}, 2, {}},
      {{"-scanRetention=abc"}, 2, {}},
      {{"-dev=maybe"}, 2, {}},
      {{"---dev"}, 2, {}},
  };
  for (const auto& c : cases) {
    std::string err;
    auto p = ParseFlags(c.args, err);
    EXPECT_EQ(p.exitCode, c.exit) << (c.args.empty() ? "" : c.args[0]);
    // `want` is compared only when parsing succeeds; help and errors must give the usage text
    // instead.
    if (!c.exit) {
      EXPECT_EQ(p.flags.dev, c.want.dev);
      EXPECT_EQ(p.flags.verbose, c.want.verbose);
      EXPECT_EQ(p.flags.httpLogs, c.want.httpLogs);
      EXPECT_EQ(p.flags.scanRetention, c.want.scanRetention);
    } else {
      EXPECT_NE(err.find("Usage of sentrel:"), std::string::npos);
    }
  }
  std::string err;
  ParseFlags({"-nope"}, err);
  EXPECT_EQ(err.rfind("flag provided but not defined: -nope\n", 0), 0u);
}

}  // namespace
}  // namespace sentrel::app
