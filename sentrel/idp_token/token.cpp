// The reading of a compact token: three base64url segments, a JSON header and JSON claims.
//
// Every authenticated request reads a token, so its JSON is read in place: one pass checks the
// whole text as strictly as a full JSON reader would (grammar, escapes, UTF-8) and notes where
// the values of the wanted keys lie; only those values are decoded. No document tree is built.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sentrel/idp_token/idp_token.h"

namespace sentrel::idp_token {
namespace {

constexpr std::array<int8_t, 256> kB64 = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}();

// ---- JSON in place ----

enum class Kind { Null, Boolean, Number, String, Array, Object };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

// A value's text inside an already checked document.
struct Span {
  const char* b = nullptr;
  const char* e = nullptr;
  explicit operator bool() const { return b != nullptr; }
  Kind kind() const {
    switch (*b) {
      case 'n':
        return Kind::Null;
      case 't':
      case 'f':
        return Kind::Boolean;
      case '"':
        return Kind::String;
      case '[':
        return Kind::Array;
      case '{':
        return Kind::Object;
      default:
        return Kind::Number;
    }
  }
};

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Ws(const char*& p, const char* e) {
  while (p != e && IsWs(*p)) ++p;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(const char*& p, const char* e, uint32_t& v) {
  if (e - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = Hex(p[i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  p += 4;
  return true;
}

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence of two or more bytes at p, or 0.
std::size_t Utf8Seq(const char* p, const char* e) {
  auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) { return p + i < e && at(i) >= lo && at(i) <= hi; };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A string at p (on its opening quote). With `out`, its decoded text goes there (replacing what
// was there); `escaped` tells whether the text held an escape, so that a caller may use the
// bytes between the quotes as they are when it did not.
bool String(const char*& p, const char* e, std::string* out, bool* escaped = nullptr) {
  ++p;
  if (out) out->clear();
  if (escaped) *escaped = false;
  const char* run = p;
  auto flush = [&] {
    if (out) out->append(run, static_cast<std::size_t>(p - run));
  };
  while (p != e) {
    // Most bytes of a token's texts are plain: skip them with one look-up each.
    while (p != e && kPlain[static_cast<unsigned char>(*p)]) ++p;
    if (p == e) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      flush();
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = Utf8Seq(p, e);
      if (n == 0) return false;
      p += n;
      continue;
    }
    // An escape.
    flush();
    if (escaped) *escaped = true;
    if (++p == e) return false;
    char x = *p++;
    char plain = 0;
    switch (x) {
      case '"':
      case '\\':
      case '/':
        plain = x;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(p, e, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (e - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!Hex4(p, e, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) PutUtf8(*out, cp);
        run = p;
        continue;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    run = p;
  }
  return false;
}

bool Digits(const char*& p, const char* e) {
  const char* s = p;
  while (p != e && *p >= '0' && *p <= '9') ++p;
  return p != s;
}

// A number at p: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, whose value is finite
// as a double (a reader of JSON numbers refuses what overflows even a double).
bool Number(const char*& p, const char* e) {
  const char* start = p;
  if (p != e && *p == '-') ++p;
  if (p == e) return false;
  if (*p == '0') {
    ++p;
  } else if (!Digits(p, e)) {
    return false;
  }
  const bool longInt = p - start > 300;
  if (p != e && *p == '.') {
    ++p;
    if (!Digits(p, e)) return false;
  }
  bool exponent = false;
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != e && (*p == '+' || *p == '-')) ++p;
    if (!Digits(p, e)) return false;
    exponent = true;
  }
  if (exponent || longInt) {
    // Only these can reach beyond a double's range.
    const std::string text(start, p);
    if (std::isinf(std::strtod(text.c_str(), nullptr))) return false;
  }
  return true;
}

bool Word(const char*& p, const char* e, std::string_view w) {
  if (static_cast<std::size_t>(e - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return false;
  p += w.size();
  return true;
}

bool Scalar(const char*& p, const char* e) {
  switch (*p) {
    case '"':
      return String(p, e, nullptr);
    case 't':
      return Word(p, e, "true");
    case 'f':
      return Word(p, e, "false");
    case 'n':
      return Word(p, e, "null");
    default:
      return Number(p, e);
  }
}

// `"key" :` at p, after blanks; p ends after the colon.
bool MemberKey(const char*& p, const char* e) {
  Ws(p, e);
  if (p == e || *p != '"' || !String(p, e, nullptr)) return false;
  Ws(p, e);
  if (p == e || *p != ':') return false;
  ++p;
  return true;
}

// Any value at p (blanks before it skipped); p ends right after it. Nesting is followed on a
// stack of its own, so depth costs memory in proportion to the text, never the call stack.
bool Value(const char*& p, const char* e) {
  Ws(p, e);
  if (p != e && *p != '{' && *p != '[') return Scalar(p, e);
  std::string open;
  for (;;) {
    Ws(p, e);
    if (p == e) return false;
    if (*p == '{' || *p == '[') {
      const char c = *p++;
      Ws(p, e);
      if (p != e && *p == (c == '{' ? '}' : ']')) {
        ++p;
      } else {
        open.push_back(c);
        if (c == '{' && !MemberKey(p, e)) return false;
        continue;
      }
    } else if (!Scalar(p, e)) {
      return false;
    }
    // After a value: close what ends here, then go on with the next element.
    for (;;) {
      if (open.empty()) return true;
      Ws(p, e);
      if (p == e) return false;
      const bool object = open.back() == '{';
      if (*p == ',') {
        ++p;
        if (object && !MemberKey(p, e)) return false;
        break;
      }
      if (*p != (object ? '}' : ']')) return false;
      ++p;
      open.pop_back();
    }
  }
}

// A key the reader looks for in an object, and where its value was found: under the key
// itself (the last such member wins), else under the first key in byte order that equals it
// without regard to case (again the last member of that key).
struct Want {
  std::string_view key;
  Span exact;
  Span folded;
  std::string foldedKey;
};

// As strncasecmp on texts of one length, where `name` (one of the wanted keys) holds no zero
// byte: ASCII letters fold, every other byte stands for itself.
bool FoldEqual(std::string_view key, std::string_view name) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(key[i]), b = static_cast<unsigned char>(name[i]);
    if (static_cast<unsigned>(a - 'A') < 26u) a = static_cast<unsigned char>(a + 32);
    if (static_cast<unsigned>(b - 'A') < 26u) b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The members of the object at p (on its brace); p ends after it. The document is checked as
// it goes.
bool Members(const char*& p, const char* e, Want* wants, std::size_t n, bool fold) {
  ++p;
  Ws(p, e);
  if (p != e && *p == '}') {
    ++p;
    return true;
  }
  std::string decoded;
  for (;;) {
    Ws(p, e);
    if (p == e || *p != '"') return false;
    const char* k = p + 1;
    bool escaped = false;
    if (!String(p, e, nullptr, &escaped)) return false;
    // Keys are read in place; only one with an escape is decoded.
    if (escaped) {
      const char* again = k - 1;
      (void)String(again, p, &decoded);
    }
    std::string_view key =
        escaped ? std::string_view(decoded) : std::string_view(k, static_cast<std::size_t>(p - 1 - k));
    Ws(p, e);
    if (p == e || *p != ':') return false;
    ++p;
    Ws(p, e);
    Span v{p, nullptr};
    if (!Value(p, e)) return false;
    v.e = p;
    for (std::size_t i = 0; i < n; ++i) {
      Want& w = wants[i];
      if (key.size() != w.key.size()) continue;
      if (key == w.key) {
        w.exact = v;
      } else if (fold && FoldEqual(key, w.key) && (!w.folded || key <= std::string_view(w.foldedKey))) {
        w.folded = v;
        w.foldedKey.assign(key);
      }
    }
    Ws(p, e);
    if (p == e) return false;
    if (*p == '}') {
      ++p;
      return true;
    }
    if (*p != ',') return false;
    ++p;
  }
}

Span Found(const Want& w) { return w.exact ? w.exact : w.folded; }

// The whole text as one JSON value. When it is an object, the wanted keys are looked for.
bool Document(std::string_view text, Want* wants, std::size_t n, bool fold, Span& root) {
  const char* p = text.data();
  const char* e = p + text.size();
  // A byte order mark before the text is allowed, as full readers allow it.
  if (p != e && static_cast<unsigned char>(*p) == 0xEF) {
    if (e - p < 3 || static_cast<unsigned char>(p[1]) != 0xBB || static_cast<unsigned char>(p[2]) != 0xBF) return false;
    p += 3;
  }
  Ws(p, e);
  if (p == e) return false;
  root.b = p;
  if (*p == '{') {
    if (!Members(p, e, wants, n, fold)) return false;
  } else if (!Value(p, e)) {
    return false;
  }
  root.e = p;
  Ws(p, e);
  // The reader this one replaced took a zero byte for the end of the text; tokens it accepted
  // stay accepted.
  return p == e || *p == '\0';
}

std::string Decoded(Span s) {
  const char* p = s.b;
  std::string out;
  (void)String(p, s.e, &out);  // checked already
  return out;
}

// ---- claims ----

Err WrongType(Kind k, std::string_view key) {
  return Errorf("json: cannot unmarshal {} into claim {}", KindName(k), key);
}

Err Text(Span v, std::string_view key, std::string& out) {
  if (!v || v.kind() == Kind::Null) return {};
  if (v.kind() != Kind::String) return WrongType(v.kind(), key);
  out = Decoded(v);
  return {};
}

// Whole numbers only: a fraction, an exponent or a value outside the signed 64-bit range is not
// a time or a version.
Err Int(Span v, std::string_view key, int64_t& out) {
  if (!v || v.kind() == Kind::Null) return {};
  if (v.kind() != Kind::Number) return WrongType(v.kind(), key);
  for (const char* p = v.b; p != v.e; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E') return WrongType(Kind::Number, key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.b, v.e, n);
  if (ec != std::errc() || end != v.e) return WrongType(Kind::Number, key);
  out = n;
  return {};
}

// The elements of the (checked) array at s, each handed to f as its span.
template <class F>
Err Elements(Span s, F&& f) {
  const char* p = s.b + 1;
  for (;;) {
    Ws(p, s.e);
    if (*p == ']') return {};
    Span v{p, nullptr};
    (void)Value(p, s.e);
    v.e = p;
    if (Err err = f(v)) return err;
    Ws(p, s.e);
    if (*p == ',') ++p;
  }
}

Err Texts(Span v, std::string_view key, std::vector<std::string>& out) {
  if (!v || v.kind() == Kind::Null) return {};
  if (v.kind() != Kind::Array) return WrongType(v.kind(), key);
  return Elements(v, [&](Span el) -> Err {
    if (el.kind() == Kind::Null) {
      out.emplace_back();
      return {};
    }
    if (el.kind() != Kind::String) return WrongType(el.kind(), key);
    out.push_back(Decoded(el));
    return {};
  });
}

Err DecodePolicy(Span o, AccessPolicy& p) {
  if (o.kind() == Kind::Null) return {};
  if (o.kind() != Kind::Object) return WrongType(o.kind(), "scope");
  Want w[] = {{"tid"}, {"rs"}, {"rn"}, {"rp"}, {"role"}, {"tuid"}, {"allow"}, {"deny"}};
  const char* at = o.b;
  (void)Members(at, o.e, w, std::size(w), true);
  std::string* texts[] = {&p.TenantID, &p.ResourceServerID, &p.ResourceNamespace, &p.ResourcePath,
                          &p.Role,     &p.TenantUUID};
  for (std::size_t i = 0; i < std::size(texts); ++i)
    if (Err e = Text(Found(w[i]), w[i].key, *texts[i])) return e;
  if (Err e = Texts(Found(w[6]), "allow", p.AllowPermissions)) return e;
  return Texts(Found(w[7]), "deny", p.DenyPermissions);
}

const char kNotJSON[] = "invalid character in token segment: not JSON";

// `json` false: the text is not JSON at all; otherwise the error is the claims' own.
Err DecodeClaims(std::string_view text, Claims& c, bool& json) {
  Want w[] = {{"uid"}, {"aud"}, {"jti"}, {"iss"}, {"sub"},       {"sub_type"}, {"origin"},
              {"exp"}, {"iat"}, {"nbf"}, {"ver"}, {"totp_time"}, {"scope"}};
  Span root;
  json = Document(text, w, std::size(w), true, root);
  if (!json) return Err::New(kNotJSON);
  if (root.kind() == Kind::Null) return {};
  if (root.kind() != Kind::Object) return Errorf("json: cannot unmarshal {} into claims", KindName(root.kind()));
  std::string* texts[] = {&c.Uid, &c.Audience, &c.Id, &c.Issuer, &c.Subject, &c.SubType, &c.Origin};
  for (std::size_t i = 0; i < 7; ++i)
    if (Err e = Text(Found(w[i]), w[i].key, *texts[i])) return e;
  int64_t* ints[] = {&c.ExpiresAt, &c.IssuedAt, &c.NotBefore, &c.Version, &c.TOTPTime};
  for (std::size_t i = 0; i < 5; ++i)
    if (Err e = Int(Found(w[7 + i]), w[7 + i].key, *ints[i])) return e;
  Span s = Found(w[12]);
  if (!s || s.kind() == Kind::Null) return {};
  if (s.kind() != Kind::Array) return WrongType(s.kind(), "scope");
  return Elements(s, [&](Span el) { return DecodePolicy(el, c.Scope.emplace_back()); });
}

Err DecodeHeader(std::string_view text, TokenHeader& h) {
  Want w[] = {{"alg"}, {"kid"}};
  Span root;
  if (!Document(text, w, std::size(w), false, root)) return Err::New(kNotJSON);
  if (w[0].exact && w[0].exact.kind() == Kind::String) h.alg = Decoded(w[0].exact);
  if (w[1].exact) {
    h.kidPresent = true;
    if (w[1].exact.kind() == Kind::String) h.kid = Decoded(w[1].exact);
  }
  return {};
}

}  // namespace

Result<std::string> DecodeSegment(std::string_view seg) {
  size_t n = seg.size();
  // The "=" fill is optional, but when present it must be exact.
  if (n % 4 == 0 && n >= 4) {
    if (seg[n - 1] == '=') --n;
    if (seg[n - 1] == '=') --n;
  }
  if (n % 4 == 1) return Err::New("illegal base64 data: bad length");
  if (n != seg.size() && (seg.size() - n) != (4 - n % 4) % 4) return Err::New("illegal base64 data: bad padding");
  const auto* s = reinterpret_cast<const unsigned char*>(seg.data());
  auto bad = [&](size_t from) -> Err {
    while (kB64[s[from]] >= 0) ++from;
    return Errorf("illegal base64 data at input byte {}", from);
  };
  std::string out(n * 6 / 8, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = kB64[s[i]], b = kB64[s[i + 1]], c = kB64[s[i + 2]], d = kB64[s[i + 3]];
    if ((a | b | c | d) < 0) return bad(i);
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                       static_cast<uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8 & 0xff);
    o[2] = static_cast<char>(v & 0xff);
    o += 3;
  }
  if (n - i >= 2) {
    const int a = kB64[s[i]], b = kB64[s[i + 1]], c = n - i == 3 ? kB64[s[i + 2]] : 0;
    if ((a | b | c) < 0) return bad(i);
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
    // Leftover bits of the last symbol must be zero (one text, one decoding).
    if ((n - i == 2 && (v & 0xFFFF) != 0) || (n - i == 3 && (v & 0xFF) != 0))
      return Err::New("illegal base64 data: trailing bits");
    o[0] = static_cast<char>(v >> 16);
    if (n - i == 3) o[1] = static_cast<char>(v >> 8 & 0xff);
  }
  return out;
}

Result<Unverified> ParseUnverified(std::string_view token) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Err::New("token contains an invalid number of segments");
  Unverified u;
  auto h = DecodeSegment(token.substr(0, d1));
  if (!h) return Wrapf(h.error(), "cannot read token header");
  if (Err e = DecodeHeader(*h, u.header)) return Wrapf(e, "cannot read token header");
  auto p = DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1));
  if (!p) return Wrapf(p.error(), "cannot read token claims");
  bool json = true;
  if (Err e = DecodeClaims(*p, u.claims, json)) return json ? e : Wrapf(e, "cannot read token claims");
  auto s = DecodeSegment(token.substr(d2 + 1));
  if (!s) return Wrapf(s.error(), "cannot read token signature");
  u.signature = std::move(*s);
  u.signingInput = token.substr(0, d2);
  return u;
}

Err Claims::Valid(int64_t now) const {
  if (ExpiresAt == 0 || ExpiresAt < now) return Err::New("Authorization token expired");
  if (NotBefore != 0 && now < NotBefore) return Err::New("Token is not valid yet");
  return {};
}

}  // namespace sentrel::idp_token
