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
// One pair of a raw query, as ParseQuery takes it: its key and value decoded, false when the
// pair is dropped (empty, holding a ";", or with a malformed escape). Texts without escapes
// stay views into the raw query; `keyBuf`/`valueBuf` hold the decoded ones.
struct QueryPair {
  std::string_view key, value;
  std::string keyBuf, valueBuf;
  bool Decode(std::string_view part) {
    // A ";" in a query is refused as a separator, and the pair holding it is dropped. One pass
    // finds it, the first "=" and whether either side holds anything to decode.
    if (part.empty()) return false;
    std::size_t eq = std::string_view::npos;
    bool keyEscaped = false, valueEscaped = false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == ';') return false;
      if (c == '=' && eq == std::string_view::npos) {
        eq = i;
      } else if (c == '%' || c == '+') {
        (eq == std::string_view::npos ? keyEscaped : valueEscaped) = true;
      }
    }
    if (!Component(part.substr(0, eq), keyEscaped, key, keyBuf)) return false;
    if (eq == std::string_view::npos) {
      value = {};
      return true;
    }
    return Component(part.substr(eq + 1), valueEscaped, value, valueBuf);
  }

 private:
  static bool Component(std::string_view in, bool escaped, std::string_view& out, std::string& buf) {
    if (!escaped) {
      out = in;
      return true;
    }
    if (!QueryUnescape(in, buf)) return false;
    out = buf;
    return true;
  }
};

// Calls f(pair) for each pair kept, in order, until f returns true; true when it did.
template <class F>
bool EachQueryPair(std::string_view raw, F&& f) {
  QueryPair p;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (p.Decode(part) && f(p)) return true;
  }
  return false;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!raw.empty()) out.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);
  EachQueryPair(raw, [&out](const QueryPair& p) {
    out.emplace_back(p.key, p.value);
    return false;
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

// A route looks up a key or two: the raw query is walked for them, and the whole list is
// built only for a caller that asks for it.
bool Request::HasQuery(std::string_view key) const {
  if (query_) {
    for (const auto& [k, v] : *query_) {
      if (k == key) return true;
    }
    return false;
  }
  return EachQueryPair(raw_query_, [key](const QueryPair& p) { return p.key == key; });
}

std::string Request::QueryValue(std::string_view key) const {
  if (query_) {
    for (const auto& [k, v] : *query_) {
      if (k == key) return v;
    }
    return {};
  }
  std::string out;
  EachQueryPair(raw_query_, [key, &out](const QueryPair& p) {
    if (p.key != key) return false;
    out.assign(p.value);
    return true;
  });
  return out;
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
