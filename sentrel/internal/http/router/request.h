#pragma once
// One HTTP request as handlers see it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "sentrel/internal/http/router/context.h"
#include "sentrel/internal/http/router/headers.h"

namespace sentrel::http {

class Request {
 public:
  Request() = default;
  // target: path with optional "?query" as sent on the request line.
  Request(std::string method, std::string_view target);

  const std::string& Method() const { return method_; }
  // The URL path, percent-decoded (what routes match).
  const std::string& Path() const { return path_; }
  // The query as sent, without "?".
  const std::string& RawQuery() const { return raw_query_; }
  // The request line's target, as sent.
  const std::string& Target() const { return target_; }

  // Query access: values decoded; a key given without "=" has the value "".
  bool HasQuery(std::string_view key) const;
  // The first value of key, "" when absent.
  std::string QueryValue(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Query() const;

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  std::string_view Host() const { return headers_.Get("Host"); }
  std::string_view UserAgent() const { return headers_.Get("User-Agent"); }

  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  void SetBody(std::string b) { body_ = std::move(b); }

  // "ip:port" of the peer ("[ip]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string a) { remote_addr_ = std::move(a); }

  // A variable of the matched path template ("" when absent).
  std::string_view PathVar(std::string_view name) const;
  void SetPathVar(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& PathVars() const { return vars_; }

  Context& Ctx() { return ctx_; }
  const Context& Ctx() const { return ctx_; }

  // The I/O executor of the connection: where a handler that holds its reply (Defer) puts its
  // timers, so that a held request occupies no thread. Empty outside a server.
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  void SetExecutor(boost::asio::any_io_executor ex) { executor_ = std::move(ex); }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  // The look-ups of single keys: a query of a few pairs with nothing to decode is read once
  // into places in raw_query_ (offsets, so a copied Request keeps them); any other takes the
  // decoded list.
  struct QuerySpan {
    uint32_t keyAt, keyLen, valueAt, valueLen;
  };
  static constexpr std::size_t kQuerySpans = 8;
  enum class QueryForm : uint8_t { kUnread, kSpans, kList };
  mutable QueryForm queryForm_ = QueryForm::kUnread;
  mutable uint8_t spanCount_ = 0;
  mutable std::array<QuerySpan, kQuerySpans> spans_;
  // The first value of key; nullopt when absent.
  std::optional<std::string_view> FindQuery(std::string_view key) const;
  Headers headers_;
  std::string body_;
  std::string remote_addr_;
  std::vector<std::pair<std::string, std::string>> vars_;
  Context ctx_;
  boost::asio::any_io_executor executor_;
};

// Percent-decoding of a path ("+" stays "+") and of a query component ("+" is a blank).
// False when an escape is malformed; the output then holds the text undecoded.
bool PathUnescape(std::string_view in, std::string& out);
bool QueryUnescape(std::string_view in, std::string& out);
// Splits a raw query into decoded pairs; pairs whose escapes are malformed are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace sentrel::http
