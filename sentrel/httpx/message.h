#pragma once
// Requests and replies of the service's HTTP client: header maps with canonical names, bodies
// as readers (a request body may be rebuilt for a second sending), and URLs kept as scheme,
// host and the path with its query.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/errors/err.h"

namespace sentrel::httpx {

// "x-unit-name" -> "X-Unit-Name".
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const Map& map() const { return m_; }
  Map& map() { return m_; }

 private:
  Map m_;
};

// For every name of `src`: drop it from `dst`, then add all of src's values in order.
void CopyHeaders(Headers& dst, const Headers& src);

class Seeker {
 public:
  virtual ~Seeker() = default;
  // whence as lseek: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes; 0 means the end.
  virtual Result<size_t> Read(char* p, size_t n) = 0;
  virtual Err Close() { return {}; }
  // Non-null when the body can seek.
  virtual Seeker* AsSeeker() { return nullptr; }
};
using BodyPtr = std::shared_ptr<Body>;

// A reader over bytes held in memory; closing does nothing.
class BytesBody : public Body, public Seeker {
 public:
  explicit BytesBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  explicit BytesBody(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  Result<size_t> Read(char* p, size_t n) override;
  Seeker* AsSeeker() override { return this; }
  Result<int64_t> Seek(int64_t offset, int whence) override;
  size_t Remaining() const { return data_->size() - pos_; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Reads a body to its end (at most `limit` bytes when limit > 0).
Result<std::string> ReadAll(Body& b, size_t limit = 0);
// Reads the rest of a body, discarding it, then closes it.
void DrainAndClose(Body* b);

struct Url {
  std::string scheme;  // "http"
  std::string host;    // "localhost:8080", "[::1]:80"
  std::string path;    // "/api/x?y=1" (path and query as given)
  std::string String() const { return scheme + "://" + host + path; }
  static Result<Url> Parse(std::string_view text);
};

struct Request {
  std::string method = "GET";
  Url url;
  Headers header;
  BodyPtr body;  // none: no body
  // When set, gives the body anew for a second sending.
  std::function<Result<BodyPtr>()> getBody;
  int64_t contentLength = -1;  // -1: unknown (sent chunked)
};

// A request with a body held in memory, rebuildable from the start.
Request NewRequest(std::string method, Url url, std::shared_ptr<const std::string> body = nullptr);

struct Response {
  int status = 0;
  std::string statusLine;  // "401 Unauthorized"
  Headers header;
  BodyPtr body;  // always set; the caller closes it
};

// "401 Unauthorized" from the number, for replies whose line carried no reason.
std::string StatusText(int status);

}  // namespace sentrel::httpx
