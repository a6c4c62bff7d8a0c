// Requests to the agent: aimed at its location, carrying the unit's identity and the cached
// token, and sent once more with a fresh token when the agent refuses the cached one.
#include <unistd.h>

#include <algorithm>

#include "sentrel/jex/client.h"

namespace sentrel::jex {
namespace {

// A body kept whole in memory may be sent again; a longer one is sent once.
constexpr size_t kReplayLimit = 10 * 1024 * 1024 + 1;

// Hands the caller's seekable stream to the transport without letting it close the stream.
class NoCloseBody final : public httpx::Body, public httpx::Seeker {
 public:
  explicit NoCloseBody(httpx::BodyPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* p, size_t n) override { return inner_->Read(p, n); }
  Err Close() override { return {}; }
  Seeker* AsSeeker() override { return this; }
  Result<int64_t> Seek(int64_t off, int whence) override { return inner_->AsSeeker()->Seek(off, whence); }

 private:
  httpx::BodyPtr inner_;
};

// The buffered head, then the unread rest of the caller's stream.
class FragmentedBody final : public httpx::Body {
 public:
  FragmentedBody(std::shared_ptr<const std::string> head, httpx::BodyPtr rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (pos_ < head_->size()) {
      size_t k = std::min(n, head_->size() - pos_);
      std::copy_n(head_->data() + pos_, k, p);
      pos_ += k;
      return k;
    }
    return rest_->Read(p, n);
  }
  Err Close() override { return rest_->Close(); }

 private:
  std::shared_ptr<const std::string> head_;
  size_t pos_ = 0;
  httpx::BodyPtr rest_;
};

// Sets up a body that can be rebuilt; `owned` is the caller's stream to close at the end.
Err CopyBody(httpx::Request& req, httpx::BodyPtr& owned) {
  httpx::BodyPtr body = req.body;
  if (httpx::Seeker* s = body->AsSeeker()) {
    auto start = s->Seek(0, SEEK_CUR);
    if (!start) return start.error();
    auto end = s->Seek(0, SEEK_END);
    if (!end) return end.error();
    if (auto back = s->Seek(*start, SEEK_SET); !back) return back.error();
    owned = body;
    req.contentLength = *end - *start;
    auto wrapped = std::make_shared<NoCloseBody>(body);
    req.body = wrapped;
    int64_t at = *start;
    req.getBody = [wrapped, at]() -> Result<httpx::BodyPtr> {
      auto r = wrapped->Seek(at, SEEK_SET);
      if (!r) return r.error();
      return httpx::BodyPtr(wrapped);
    };
    return {};
  }
  auto buf = std::make_shared<std::string>();
  size_t cap = 512;
  bool ended = false;
  while (buf->size() < kReplayLimit) {
    if (buf->size() == cap) cap = std::min(cap + cap / 2, kReplayLimit);
    size_t old = buf->size();
    buf->resize(cap);
    auto n = body->Read(buf->data() + old, cap - old);
    if (!n) {
      buf->resize(old);
      return n.error();
    }
    buf->resize(old + *n);
    if (*n == 0) {
      ended = true;
      break;
    }
  }
  std::shared_ptr<const std::string> data = buf;
  if (ended) {
    owned = body;
    req.contentLength = static_cast<int64_t>(data->size());
    req.body = std::make_shared<httpx::BytesBody>(data);
    req.getBody = [data]() -> Result<httpx::BodyPtr> {
      return httpx::BodyPtr(std::make_shared<httpx::BytesBody>(data));
    };
  } else {
    // Too long to keep: it goes once, and closing it closes the caller's stream.
    req.body = std::make_shared<FragmentedBody>(data, body);
  }
  return {};
}

struct CloseAtEnd {
  httpx::BodyPtr body;
  ~CloseAtEnd() {
    if (body) (void)body->Close();  // a destructor has no one to tell
  }
};

}  // namespace

Outcome Client::RoundTrip(httpx::Request req) const {
  req.url.scheme = url_.scheme;
  req.url.host = url_.host;
  CloseAtEnd owned;
  if (req.body && !req.getBody) {
    if (Err e = CopyBody(req, owned.body)) {
      httpx::DrainAndClose(req.body.get());
      return {std::nullopt, e};
    }
  }
  auto token = tokenForRequest();
  if (!token) {
    httpx::DrainAndClose(req.body.get());
    return {std::nullopt, token.error()};
  }
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", UserAgent());
  if (std::string unit = UnitName(); !unit.empty()) req.header.Set("X-Unit-Name", unit);
  if (!token->empty()) req.header.Set("Authorization", *token);

  auto resp = http_->Do(req);
  if (!resp) return {std::nullopt, resp.error()};
  if (resp->status != 401 || token->empty()) return {std::move(*resp), Err()};

  {
    std::lock_guard lk(auth_->mx);
    auth_->lastToken.clear();
  }
  if (req.body) {
    if (!req.getBody) return {std::move(*resp), Err()};
    auto again = req.getBody();
    if (!again) return {std::nullopt, again.error()};
    req.body = *again;
  }
  auto fresh = tokenForRequest();
  if (!fresh || fresh->empty()) {
    httpx::DrainAndClose(req.body.get());
    return {std::move(*resp), fresh ? Err() : fresh.error()};
  }
  httpx::DrainAndClose(resp->body.get());
  req.header.Set("Authorization", *fresh);
  auto second = http_->Do(req);
  if (!second) return {std::nullopt, second.error()};
  return {std::move(*second), Err()};
}

Outcome Client::httpDo(const std::string& method, const std::string& path, httpx::BodyPtr body) const {
  httpx::Request req;
  req.method = method;
  req.url = httpx::Url{url_.scheme, url_.host, path};
  if (method != "GET" && method != "DELETE" && body) {
    if (auto* bytes = dynamic_cast<httpx::BytesBody*>(body.get())) {
      // Bytes in memory replay from the start.
      auto copy = std::make_shared<std::string>(bytes->Remaining(), '\0');
      (void)bytes->Read(copy->data(), copy->size());
      req = httpx::NewRequest(method, req.url, copy);
    } else {
      req.body = std::move(body);
    }
  }
  httpx::CopyHeaders(req.header, headers_);
  return RoundTrip(std::move(req));
}

Client Client::WithHeaders(const httpx::Headers& h) const {
  Client c = *this;
  httpx::CopyHeaders(c.headers_, h);
  return c;
}

}  // namespace sentrel::jex
