#include "sentrel/internal/http/requestlog/request_log.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace sentrel::log {

namespace {
const http::ContextKey kLoggerKey{"logger"};

// Random version-4 UUIDs from the kernel's generator, 256 per system call: libuuid's own
// random path reseeds and queries the process ids on every call, which showed up in the
// request path.
std::string NewRequestID() {
  thread_local unsigned char pool[4096];
  thread_local std::size_t used = sizeof pool;
  if (used + 16 > sizeof pool) {
    std::size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        uuid_t id;
        uuid_generate_random(id);
        char text[37];
        uuid_unparse_lower(id, text);
        return std::string(text, 36);
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  uuid_t id;
  std::memcpy(id, pool + used, 16);
  std::memset(pool + used, 0, 16);
  used += 16;
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

LimiterTable& GlobalTable() {
  static LimiterTable table;
  return table;
}
}  // namespace

Logger GetFromContext(const http::Request& r) {
  if (const Logger* l = r.Ctx().Get<Logger>(kLoggerKey)) return *l;
  return Root();
}

void SetInContext(http::Request& r, Logger l) { r.Ctx().Set(kLoggerKey, std::move(l)); }

bool LogLimiter::CanLog(std::chrono::steady_clock::time_point now) {
  if (count_ >= limit_) {
    if (!(last_ < now - window_)) {
      last_ = now;
      return false;
    }
    count_ = 0;
  }
  ++count_;
  last_ = now;
  return true;
}

LimiterTable::LimiterTable(std::size_t maxEntries, std::chrono::nanoseconds window)
    : max_(maxEntries), window_(window) {}

void LimiterTable::SweepLocked(std::chrono::steady_clock::time_point now) {
  last_sweep_ = now;
  std::erase_if(table_, [&](const auto& kv) { return kv.second.LastRequest() < now - window_; });
}

bool LimiterTable::CanLog(const std::string& path, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = table_.find(path);
  if (it == table_.end()) {
    // An entry idle past the window would start a new burst anyway, so dropping it changes
    // nothing but the memory it held.
    if (now - last_sweep_ >= window_ || table_.size() >= max_) SweepLocked(now);
    if (table_.size() >= max_) return false;
    it = table_.emplace(path, LogLimiter(10, window_)).first;
  }
  return it->second.CanLog(now);
}

std::size_t LimiterTable::Size() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

std::string LoggedBody(std::string_view last) {
  if (last.size() <= kLoggedBodyBytes) return std::string(last);
  // A list reply is megabytes of protection data: the line keeps its start and its size, cut
  // where no character is split.
  std::size_t n = kLoggedBodyBytes;
  while (n > 0 && (static_cast<unsigned char>(last[n]) & 0xC0) == 0x80) --n;
  std::string out(last.substr(0, n));
  out += "... (";
  out += std::to_string(last.size());
  out += " bytes)";
  return out;
}

http::Handler MiddlewareWith(http::Handler next, LimiterTable* table,
                             std::function<std::chrono::steady_clock::time_point()> now) {
  return [next = std::move(next), table, now = std::move(now)](http::ResponseWriter& w, http::Request& r) {
    std::vector<Field> fields;
    fields.reserve(3);
    fields.push_back({"url", r.Path()});
    fields.push_back({"method", r.Method()});
    if (r.Header().Has("X-Request-ID")) {
      fields.push_back({"request_id", r.Header().Get("X-Request-ID")});
    } else {
      std::string id = NewRequestID();
      r.Header().Set("X-Request-ID", id);
      fields.push_back({"request_id", std::move(id)});
    }
    Logger l = Root().New(std::move(fields));
    SetInContext(r, l);
    const bool logged = table->CanLog(r.Path(), now());
    if (logged) {
      // Only a request whose lines are written needs its start.
      const auto start = std::chrono::steady_clock::now();
      l.Info("HTTP request received", {{"remote_addr", r.RemoteAddr()}, {"user_agent", r.UserAgent()}});
      w.OnFinish([&w, l, start] {
        l.Info("HTTP request processed", {{"status_code", w.StatusOrOK()},
                                          {"duration", std::chrono::steady_clock::now() - start},
                                          {"response_body", LoggedBody(w.LastChunk())}});
      });
    }
    next(w, r);
  };
}

http::Handler Middleware(http::Handler next) {
  return MiddlewareWith(std::move(next), &GlobalTable(), [] { return std::chrono::steady_clock::now(); });
}

}  // namespace sentrel::log
