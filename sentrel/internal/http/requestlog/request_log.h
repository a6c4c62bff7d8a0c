#pragma once
// The request-log middleware and what handlers take from it: a request id, a request logger
// stored in the request's context, and "HTTP request received"/"processed" lines limited per
// path so that a busy path cannot fill the log. It lives with the HTTP code, above the logger;
// the names stay in the logger's namespace, where callers look for a logger.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sentrel/internal/http/router/handler.h"
#include "sentrel/internal/log/log.h"

namespace sentrel::log {

// The "processed" line shows at most this many bytes of the reply's last write.
inline constexpr std::size_t kLoggedBodyBytes = 512;
// The last write as that line shows it: whole when short, else its start and its size.
std::string LoggedBody(std::string_view last);

// The request logger stored by Middleware, else the root logger.
Logger GetFromContext(const http::Request& r);
// Stores a request logger (Middleware does it; tests too).
void SetInContext(http::Request& r, Logger l);

// At most `limit` logged requests per burst; a request more than `window` after the previous
// one starts a new burst.
class LogLimiter {
 public:
  explicit LogLimiter(int limit = 10, std::chrono::nanoseconds window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}
  bool CanLog(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point LastRequest() const { return last_; }

 private:
  int limit_;
  int count_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::nanoseconds window_;
};

// The limiter table, one limiter per URL path. Entries idle for longer than the window are
// evicted (they would start a new burst anyway), and the table never holds more than
// `maxEntries`, so traffic to ever-new paths cannot grow it without bound.
class LimiterTable {
 public:
  explicit LimiterTable(std::size_t maxEntries = 4096, std::chrono::nanoseconds window = std::chrono::seconds(60));
  bool CanLog(const std::string& path, std::chrono::steady_clock::time_point now);
  std::size_t Size() const;

 private:
  void SweepLocked(std::chrono::steady_clock::time_point now);
  mutable std::mutex mu_;
  std::unordered_map<std::string, LogLimiter> table_;
  std::size_t max_;
  std::chrono::nanoseconds window_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The middleware over the process-wide limiter table.
http::Handler Middleware(http::Handler next);
// The same over a given table and clock (tests).
http::Handler MiddlewareWith(http::Handler next, LimiterTable* table,
                             std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace sentrel::log
