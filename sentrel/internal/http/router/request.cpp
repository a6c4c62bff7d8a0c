#include "sentrel/internal/http/router/request.h"

#include <algorithm>

namespace sentrel::http {

namespace {
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  // Most paths and query values hold nothing to decode: they are taken whole.
  const bool plain =
      std::none_of(in.begin(), in.end(), [plusIsBlank](char c) { return c == '%' || (c == '+' && plusIsBlank); });
  if (plain) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) {
        out.assign(in);
        return false;
      }
      int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) {
        out.assign(in);
        return false;
      }
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}
}  // namespace

bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return Unescape(in, out, true); }

namespace {
// One pair of a raw query as sent: where its "=" is and whether its key or value holds
// anything to decode; false when the pair is dropped (empty, or holding a ";", which a query
// refuses as a separator).
struct RawPair {
  std::size_t eq = std::string_view::npos;
  bool keyEscaped = false, valueEscaped = false;
  bool Scan(std::string_view part) {
    if (part.empty()) return false;
    eq = std::string_view::npos;
    keyEscaped = valueEscaped = false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == ';') return false;
      if (c == '=' && eq == std::string_view::npos) {
        eq = i;
      } else if (c == '%' || c == '+') {
        (eq == std::string_view::npos ? keyEscaped : valueEscaped) = true;
      }
    }
    return true;
  }
};

// Calls f(part, scanned) for each pair kept, in order, until f returns false.
template <class F>
void EachRawPair(std::string_view raw, F&& f) {
  RawPair p;
  std::size_t at = 0;
  while (at < raw.size()) {
    const auto amp = raw.find('&', at);
    const std::size_t end = amp == std::string_view::npos ? raw.size() : amp;
    const std::string_view part = raw.substr(at, end - at);
    if (p.Scan(part) && !f(part, at, p)) return;
    at = end + 1;
  }
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!raw.empty()) out.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);
  std::string key, value;
  EachRawPair(raw, [&](std::string_view part, std::size_t, const RawPair& p) {
    // A pair whose escapes are malformed is skipped.
    if (!QueryUnescape(part.substr(0, p.eq), key)) return true;
    value.clear();
    if (p.eq != std::string_view::npos && !QueryUnescape(part.substr(p.eq + 1), value)) return true;
    out.emplace_back(key, value);
    return true;
  });
  return out;
}

Request::Request(std::string method, std::string_view target) : method_(std::move(method)), target_(target) {
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) raw_query_.assign(target.substr(q + 1));
  // An absolute-form target ("http://host/path") routes by its path.
  if (rawPath.rfind("http://", 0) == 0 || rawPath.rfind("https://", 0) == 0) {
    auto s = rawPath.find("//");
    auto p = rawPath.find('/', s + 2);
    rawPath = p == std::string_view::npos ? std::string_view("/") : rawPath.substr(p);
  }
  PathUnescape(rawPath, path_);
}

const std::vector<std::pair<std::string, std::string>>& Request::Query() const {
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

// A route looks up a key or two: a plain query is read once into places, and the whole list is
// built only for a query with escapes or many pairs, or for a caller that asks for it.
std::optional<std::string_view> Request::FindQuery(std::string_view key) const {
  if (queryForm_ == QueryForm::kUnread) {
    queryForm_ = QueryForm::kSpans;
    spanCount_ = 0;
    EachRawPair(raw_query_, [this](std::string_view part, std::size_t at, const RawPair& p) {
      if (p.keyEscaped || p.valueEscaped || spanCount_ == kQuerySpans || raw_query_.size() > UINT32_MAX) {
        queryForm_ = QueryForm::kList;
        return false;
      }
      const std::size_t keyLen = p.eq == std::string_view::npos ? part.size() : p.eq;
      const std::size_t valueAt = p.eq == std::string_view::npos ? at + part.size() : at + p.eq + 1;
      spans_[spanCount_++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(keyLen), static_cast<uint32_t>(valueAt),
                              static_cast<uint32_t>(at + part.size() - valueAt)};
      return true;
    });
  }
  if (queryForm_ == QueryForm::kSpans) {
    const std::string_view raw = raw_query_;
    for (std::size_t i = 0; i < spanCount_; ++i) {
      const QuerySpan& s = spans_[i];
      if (raw.substr(s.keyAt, s.keyLen) == key) return raw.substr(s.valueAt, s.valueLen);
    }
    return std::nullopt;
  }
  for (const auto& [k, v] : Query()) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

bool Request::HasQuery(std::string_view key) const { return FindQuery(key).has_value(); }

std::string Request::QueryValue(std::string_view key) const {
  auto v = FindQuery(key);
  return v ? std::string(*v) : std::string();
}

std::string_view Request::PathVar(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathVar(std::string name, std::string value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

}  // namespace sentrel::http
