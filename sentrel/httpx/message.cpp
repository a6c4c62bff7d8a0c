/*
 * Stores header values, reads bodies, splits URLs and builds requests over bytes in memory. The
 * Headers methods bring a name to one canonical spelling before they touch the map, so lookups
 * ignore case, while CopyHeaders takes keys as they stand. ReadAll and DrainAndClose pull from a
 * Body until a read gives 0 or fails, and only DrainAndClose closes it. NewRequest shares one
 * constant string among the bodies it makes, each with its own read position.
 */
#include "sentrel/httpx/message.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace sentrel::httpx {

// A letter at the start or after '-' goes up, the others down, so "x-UNIT-name" gives
// "X-Unit-Name". The casts matter because toupper and tolower are undefined for negative char
// values.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) { m_[CanonicalHeaderKey(name)] = {std::move(value)}; }
void Headers::Add(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)].push_back(std::move(value));
}
void Headers::Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }
std::string Headers::Get(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  // A name can be present without values, since map() lets callers edit the lists: Has is then
  // true while Get gives "".
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}
bool Headers::Has(std::string_view name) const { return m_.count(CanonicalHeaderKey(name)) > 0; }

void CopyHeaders(Headers& dst, const Headers& src) {
  for (const auto& [k, vs] : src.map()) {
    auto& d = dst.map()[k];
    // Clearing comes before copying, so src must be a different object from dst. Names found only
    // in dst stay.
    d.clear();
    d.insert(d.end(), vs.begin(), vs.end());
  }
}

Result<size_t> BytesBody::Read(char* p, size_t n) {
  size_t k = std::min(n, data_->size() - pos_);
  std::copy_n(data_->data() + pos_, k, p);
  pos_ += k;
  return k;
}

Result<int64_t> BytesBody::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                      : static_cast<int64_t>(data_->size());
  int64_t to = base + offset;
  if (to < 0) return Err::New("seek: negative position");
  // Clamped to the size, because Read and Remaining subtract pos_ from it unsigned and would wrap
  // if it went past.
  pos_ = std::min(static_cast<size_t>(to), data_->size());
  return to;
}

Result<std::string> ReadAll(Body& b, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t want = sizeof buf;
    // out never grows past limit, so the difference cannot wrap: with limit 20000 and full reads,
    // want is 16384, then 3616, then 0.
    if (limit > 0) want = std::min(want, limit - out.size());
    if (want == 0) return out;
    auto n = b.Read(buf, want);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void DrainAndClose(Body* b) {
  if (!b) return;
  char buf[16384];
  for (;;) {
    auto n = b->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  (void)b->Close();  // drained to be dropped: nothing to tell about its close
}

Result<Url> Url::Parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Errorf("parse \"{}\": missing protocol scheme", text);
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  u.host = std::string(rest.substr(0, end));
  u.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (auto h = u.path.find('#'); h != std::string::npos) u.path.resize(h);
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '@') return Errorf("parse \"{}\": invalid host", text);
  return u;
}

Request NewRequest(std::string method, Url url, std::shared_ptr<const std::string> body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (body) {
    r.contentLength = static_cast<int64_t>(body->size());
    r.body = std::make_shared<BytesBody>(body);
    // The captured pointer keeps the bytes alive for as long as the function exists, even after
    // the first body is gone.
    r.getBody = [body]() -> Result<BodyPtr> { return BodyPtr(std::make_shared<BytesBody>(body)); };
  }
  return r;
}

std::string StatusText(int status) {
  static const std::map<int, const char*> names = {{200, "OK"},
                                                   {201, "Created"},
                                                   {202, "Accepted"},
                                                   {204, "No Content"},
                                                   {301, "Moved Permanently"},
                                                   {302, "Found"},
                                                   {307, "Temporary Redirect"},
                                                   {400, "Bad Request"},
                                                   {401, "Unauthorized"},
                                                   {403, "Forbidden"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {409, "Conflict"},
                                                   {500, "Internal Server Error"},
                                                   {502, "Bad Gateway"},
                                                   {503, "Service Unavailable"},
                                                   {504, "Gateway Timeout"}};
  auto it = names.find(status);
  // A number outside the table gives just its digits, such as "418".
  return std::to_string(status) + (it == names.end() ? "" : std::string(" ") + it->second);
}

}  // namespace sentrel::httpx
