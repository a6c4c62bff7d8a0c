#include <unistd.h>

#include <ctime>
#include <optional>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/stacktrace.hpp>

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/http/requestlog/request_log.h"
#include "sentrel/internal/log/adapters.h"
#include "sentrel/internal/log/logfmt.h"

namespace sentrel::app {

namespace {

namespace asio = boost::asio;

std::string StackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string s = os.str();
  if (s.size() > 8192) s.resize(8192);
  return s;
}

void WriteStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void handlePanic(std::string_view what, std::string_view stack) {
  log::Root().Error(fmt::format("PANIC: {}, trace:\n{}", what, stack));
}

// Catches whatever a handler throws: 500, the value and stack on standard output, a body
// that names the value but never the stack; the service goes on serving.
http::Middleware Recovery() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      w.WriteHeader(500);
      std::string stack = StackText();
      WriteStdout(fmt::format("PANIC: {}\n{}", what, stack));
      if (!w.Header().Has("Content-Type")) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      }
      (void)w.Write(fmt::format("PANIC: {}\n{}", what, ""));
      handlePanic(what, stack);
      // A handler that deferred its reply and then failed still gets its 500 out.
      if (w.Deferred()) w.Defer()->Complete(nullptr);
    };
  };
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(tt) > t) --tt;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return s + z;
}

// One line per request after the rest of its chain: start | status | \t duration | host |
// method path.
http::Middleware RequestLineLogger() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto wall = std::chrono::system_clock::now();
      const auto start = std::chrono::steady_clock::now();
      w.OnFinish([&w, wall, start, host = std::string(r.Host()), line = r.Method() + " " + r.Path()] {
        log::ALogger().Println(fmt::format("{} | {} | \t {} | {} | {}", RFC3339(wall), w.Status(),
                                           log::DurationString(std::chrono::steady_clock::now() - start), host, line));
      });
      next(w, r);
    };
  };
}

// The outcome of a check that has not run: made once, as every request starts with one.
const Err& NotChecked() {
  static const Err e = Err::New("token not checked");
  return e;
}

// What the token check found while the request's header was in: the verification's outcome
// and whether a scope entry named the service's namespace.
struct TokenCheck {
  Result<tokenverify::ScopeVerifyStatus> result = NotChecked();
  bool namespaceSeen = false;
};
// Under kTokenCheckKey a request carries a TokenCheck, or a pointer to Granted() for a grant.
const http::ContextKey kTokenCheckKey{"tokenCheck"};

const TokenCheck& Granted() {
  static const TokenCheck c{tokenverify::kScopeGranted, true};
  return c;
}

constexpr std::string_view kHealthPrefix = "/api/monitoring/v1/healthcheck";
constexpr std::string_view kAuthPrefix = "/api/monitoring";
// The long-poll: it holds no database and its reply waits without a thread.
constexpr std::string_view kEventsPath = "/api/monitoring/v1/wsc_events";
// Bodies a route can need: the pushes carry whole record sets; nothing else carries a body.
constexpr std::size_t kPushBodyLimit = 64 * 1024 * 1024;
constexpr std::size_t kSmallBodyLimit = 64 * 1024;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::size_t BodyLimitFor(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" ? kPushBodyLimit : kSmallBodyLimit;
}

// arrived: when the request came in; a check that may wait counts key sets fetched since then
// (one that may not never reads it).
TokenCheck CheckToken(tokenverify::TokenVerifier* v, std::string_view authorization, bool mayWait, bool& waited,
                      std::chrono::steady_clock::time_point arrived = {}) {
  TokenCheck c;
  auto cb = [&c](std::string_view, std::string_view ns, std::string_view,
                 std::string_view role) -> tokenverify::ScopeVerifyStatus {
    if (ns != "monitoring") return tokenverify::kScopeNoDecision;
    c.namespaceSeen = true;
    if (role == "admin" || role == "provider" || role == "viewer") return tokenverify::kScopeGranted;
    return tokenverify::kScopeNoDecision;
  };
  if (!v) {
    // Without the agent there is nothing to verify a token against: nothing passes.
    c.result = Err::New("no token verifier: agent not connected");
    return c;
  }
  if (!mayWait) {
    auto quick = v->TryVerifyToken(authorization, cb);
    if (!quick) {
      waited = true;
      return c;
    }
    c.result = std::move(*quick);
    return c;
  }
  c.result = v->VerifyTokenArrived(authorization, cb, arrived);
  return c;
}

}  // namespace

void App::admitRequest(http::Request& r, std::function<void(http::Admission)> done) {
  const std::string& path = r.Path();
  if (StartsWith(path, kHealthPrefix)) {
    done({true, kSmallBodyLimit, nullptr});
    return;
  }
  if (!StartsWith(path, kAuthPrefix)) {
    // Only a 404 waits there; its body is of no use.
    done({false, 0, nullptr});
    return;
  }
  // The token is checked before the body is read: a client without a valid token never makes
  // the service hold its upload. The check's outcome goes with the request to middlewareAuth,
  // which logs and answers as usual.
  auto finish = [done = std::move(done), limit = BodyLimitFor(r.Method())](TokenCheck c) {
    const bool granted = c.result && *c.result == tokenverify::kScopeGranted;
    if (granted) {
      // Every grant reads the same to middlewareAuth: the request carries a pointer to one
      // made once, which costs neither the step nor the context entry an allocation.
      done({true, limit, [](http::Request& req) { req.Ctx().Set(kTokenCheckKey, &Granted()); }});
      return;
    }
    done({false, limit,
          [c = std::move(c)](http::Request& req) mutable { req.Ctx().Set(kTokenCheckKey, std::move(c)); }});
  };
  bool needsWait = false;
  std::shared_ptr<tokenverify::TokenVerifier> verifier = tokenVerifier;
  TokenCheck c = CheckToken(verifier.get(), r.Header().Get("Authorization"), false, needsWait);
  if (!needsWait) {
    finish(std::move(c));
    return;
  }
  // The keys must be fetched first: that wait happens here, never on an I/O thread.
  asio::post(verifyPool, [verifier, authorization = std::string(r.Header().Get("Authorization")), finish,
                          arrived = std::chrono::steady_clock::now()] {
    bool unused = false;
    finish(CheckToken(verifier.get(), authorization, true, unused, arrived));
  });
}

http::Chain App::setupMiddlewareChain(bool requestLineLogs) {
  http::Chain c;
  if (requestLineLogs) c.Append(RequestLineLogger());
  c.Append(Recovery());
  return c;
}

Err App::initHTTP(bool requestLineLogs, const std::string& listenAddress) {
  log::Root().Debug("Initializing http...", {{"http-logs", requestLineLogs}});
  http::Chain common = setupMiddlewareChain(requestLineLogs);
  baseRouter.Use(log::Middleware);
  // The modules' handlers wait on their databases: they run on a pool of their own, so the
  // health check and the long-poll never wait behind them.
  http::OffloadOptions oo;
  oo.runInline = [](const http::Request& r) { return r.Path() == kEventsPath; };
  oo.inlineLimit = std::max(1u, srv->Workers() / 2);
  dbPool = std::make_unique<http::Offload>(oo);
  authRouter.Use(dbPool->AsMiddleware());
  authRouter.Use(Recovery());
  baseRouter.PathPrefix("/api/monitoring/v1/healthcheck", common.Then(directRouter.AsHandler()));
  baseRouter.PathPrefix("/api/monitoring",
                        common.Then([this, auth = authRouter.AsHandler()](http::ResponseWriter& w, http::Request& r) {
                          middlewareAuth(w, r, auth);
                        }));
  srv->SetHandler(common.Then(baseRouter.AsHandler()));
  if (Err e = cfg::ValidateBindAddress(listenAddress)) return e;
  srv->SetAddress(listenAddress);
  return {};
}

void App::middlewareAuth(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  // The server's admission checked the token already; a request reaching here without that
  // (a handler driven directly) is checked now.
  std::optional<TokenCheck> own;
  const TokenCheck* check = nullptr;
  if (const TokenCheck* const* granted = r.Ctx().Get<const TokenCheck*>(kTokenCheckKey)) {
    check = *granted;
  } else {
    check = r.Ctx().Get<TokenCheck>(kTokenCheckKey);
  }
  if (!check) {
    bool unused = false;
    own = CheckToken(tokenVerifier.get(), r.Header().Get("Authorization"), true, unused,
                     std::chrono::steady_clock::now());
    check = &*own;
  }
  const bool namespaceSeen = check->namespaceSeen;
  const auto& res = check->result;
  if (res && *res == tokenverify::kScopeGranted) {
    next(w, r);
    return;
  }
  // Only a refusal logs.
  log::Logger l = log::GetFromContext(r);
  if (!res) {
    l.Error("Failed to verify token", {{"error", res.error()}});
    w.WriteHeader(401);
    return;
  }
  if (namespaceSeen) {
    l.Warn("Access denied: no valid role, but valid resource namespace");
  } else {
    l.Warn("Access denied: no valid role and no valid resource namespace");
  }
  l.Debug("Access denied");
  w.WriteHeader(403);
}

void App::handleHealthcheck(http::ResponseWriter& w, http::Request&) {
  // The body is fixed for the life of the process.
  static const std::string body = nlohmann::ordered_json{{"version", kVersion}, {"build", kBuildNumber}}.dump();
  reply::Data(w, 200, body);
}

void App::serveHTTP() {
  log::Root().Info("Starting HTTP server", {{"address", srv->Address()}});
  Err e = srv->Listen();
  if (!e) {
    listenPort = srv->Port();
    log::Root().Info("Listening", {{"port", srv->Port()}});
    e = srv->Serve();
  }
  if (e) {
    log::Root().Error("Unable to start HTTP server", {{"error", e}});
    httpFailed = true;
  }
  httpStop.Close();
}

}  // namespace sentrel::app
