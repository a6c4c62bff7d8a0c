// The reading of a compact token: three base64url segments, a JSON header and JSON claims.
//
// Every authenticated request reads a token, so its JSON is read without a document tree: the
// JSON library checks the text and reports each key and value as it passes, and only the values
// of the wanted keys are kept.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// ---- JSON through the library's event reader ----
//
// The library checks the text (grammar, escapes, UTF-8, numbers in range) and hands each key
// and value to a Reader as it passes; the Reader keeps only the values of the wanted keys.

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

// What was kept of one value: its kind, its text when a string, and whether it is a whole
// number in the signed 64-bit range.
struct Value {
  bool set = false;
  Kind kind = Kind::Null;
  bool whole = false;
  int64_t number = 0;
  std::string text;
  void Reset(Kind k) {
    set = true;
    kind = k;
    whole = false;
  }
};

// A list of texts (null elements count as empty texts), and the kind of its first element that
// is neither.
struct TextList {
  bool set = false;
  Kind kind = Kind::Null;
  std::vector<std::string> items;
  std::optional<Kind> bad;
  void Reset(Kind k) {
    set = true;
    kind = k;
    items.clear();
    bad.reset();
  }
};

// The access policies read so far, and the first policy's error, which ends the reading.
struct PolicyList {
  bool set = false;
  Kind kind = Kind::Null;
  std::vector<AccessPolicy> items;
  Err err;
  void Reset(Kind k) {
    set = true;
    kind = k;
    items.clear();
    err = {};
  }
};

// A key the reader looks for in an object, and the value found for it: under the key itself
// (the last such member wins), else under the first key in byte order that equals it without
// regard to case (again the last member of that key).
template <class V>
struct Want {
  std::string_view key;
  V exact;
  V folded;
  std::string foldedKey;
  V* Found() { return exact.set ? &exact : folded.set ? &folded : nullptr; }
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

char Lower(char c) { return static_cast<unsigned>(c - 'A') < 26u ? static_cast<char>(c + 32) : c; }

// Where the value of the member `key` is to be kept among `wants`, or null when nowhere.
template <class V, std::size_t N>
V* Slot(std::array<Want<V>, N>& wants, const std::string& key, bool fold) {
  for (Want<V>& w : wants) {
    // The wanted keys are lower case: a key whose first letter differs is neither one.
    if (key.size() != w.key.size() || Lower(key[0]) != w.key[0]) continue;
    if (key == w.key) return &w.exact;
    if (fold && FoldEqual(key, w.key) && (!w.folded.set || key <= w.foldedKey)) {
      w.foldedKey = key;
      return &w.folded;
    }
  }
  return nullptr;
}

Err WrongType(Kind k, std::string_view key) {
  return Errorf("json: cannot unmarshal {} into claim {}", KindName(k), key);
}

Err Text(Value* v, std::string_view key, std::string& out) {
  if (!v || v->kind == Kind::Null) return {};
  if (v->kind != Kind::String) return WrongType(v->kind, key);
  out = std::move(v->text);
  return {};
}

// Whole numbers only: a fraction, an exponent or a value outside the signed 64-bit range is not
// a time or a version.
Err Int(const Value* v, std::string_view key, int64_t& out) {
  if (!v || v->kind == Kind::Null) return {};
  if (!v->whole) return WrongType(v->kind, key);
  out = v->number;
  return {};
}

Err Texts(TextList* v, std::string_view key, std::vector<std::string>& out) {
  if (!v || v->kind == Kind::Null) return {};
  if (v->kind != Kind::Array) return WrongType(v->kind, key);
  if (v->bad) return WrongType(*v->bad, key);
  out = std::move(v->items);
  return {};
}

// The wanted members of one access policy.
struct PolicyWants {
  std::array<Want<Value>, 6> texts{{{"tid"}, {"rs"}, {"rn"}, {"rp"}, {"role"}, {"tuid"}}};
  std::array<Want<TextList>, 2> lists{{{"allow"}, {"deny"}}};

  // Ready for the next policy; the texts keep their buffers.
  void Clear() {
    for (auto& w : texts) w.exact.set = w.folded.set = false;
    for (auto& w : lists) w.exact.set = w.folded.set = false;
  }

  Err Decode(AccessPolicy& p) {
    std::string* out[] = {&p.TenantID, &p.ResourceServerID, &p.ResourceNamespace, &p.ResourcePath,
                          &p.Role,     &p.TenantUUID};
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (Err e = Text(texts[i].Found(), texts[i].key, *out[i])) return e;
    if (Err e = Texts(lists[0].Found(), "allow", p.AllowPermissions)) return e;
    return Texts(lists[1].Found(), "deny", p.DenyPermissions);
  }
};

// The library's event handler. Nesting is followed by a few levels of interest and a count of
// levels inside a value nobody asked for, so depth costs neither memory nor the call stack.
template <std::size_t N>
class Reader {
 public:
  using json = nlohmann::json;

  // `scope`: the member whose value is a list of access policies; null where there is none.
  Reader(std::array<Want<Value>, N>& wants, Want<PolicyList>* scope, bool fold)
      : wants_(wants), scope_(scope), fold_(fold) {}

  std::optional<Kind> root;  // the kind of the whole text's value

  bool null() { return Scalar(Kind::Null); }
  bool boolean(bool) { return Scalar(Kind::Boolean); }
  bool number_integer(json::number_integer_t n) {
    if (Value* v = ScalarSlot(Kind::Number)) {
      v->whole = true;
      v->number = n;
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t n) {
    if (Value* v = ScalarSlot(Kind::Number); v && n <= static_cast<uint64_t>(INT64_MAX)) {
      v->whole = true;
      v->number = static_cast<int64_t>(n);
    }
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(Kind::Number); }
  bool string(json::string_t& s) {
    if (Value* v = ScalarSlot(Kind::String)) v->text = s;
    if (list_ && !skip_ && At() == Level::List) list_->items.push_back(s);
    return true;
  }
  bool binary(json::binary_t&) { return Scalar(Kind::String); }  // never in JSON text

  bool start_object(std::size_t) { return Open(Kind::Object); }
  bool start_array(std::size_t) { return Open(Kind::Array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    if (skip_) return true;
    if (At() == Level::Top) {
      value_ = Slot(wants_, k, fold_);
      policies_ = nullptr;
      if (!value_ && scope_ && k.size() == scope_->key.size()) {
        if (k == scope_->key) {
          policies_ = &scope_->exact;
        } else if (fold_ && FoldEqual(k, scope_->key) && (!scope_->folded.set || k <= scope_->foldedKey)) {
          scope_->foldedKey = k;
          policies_ = &scope_->folded;
        }
      }
    } else if (At() == Level::Policy) {
      value_ = Slot(policy_.texts, k, true);
      list_ = value_ ? nullptr : Slot(policy_.lists, k, true);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The levels of interest: the wanted object's members, the list of policies, one policy's
  // members, and one list of texts in a policy.
  enum class Level : uint8_t { Root, Top, Policies, Policy, List };

  Level At() const { return levels_[depth_]; }

  // The slot for a scalar of kind k arriving now, reset for it; null when it is not wanted.
  Value* ScalarSlot(Kind k) {
    if (skip_) return nullptr;
    switch (At()) {
      case Level::Root:
        root = k;
        return nullptr;
      case Level::Top:
      case Level::Policy:
        if (policies_) policies_->Reset(k);
        if (list_) list_->Reset(k);
        policies_ = nullptr;
        list_ = nullptr;
        if (Value* v = std::exchange(value_, nullptr)) {
          v->Reset(k);
          return v;
        }
        return nullptr;
      case Level::Policies:
        if (k == Kind::Null) {
          if (!current_->err) current_->items.emplace_back();
        } else if (!current_->err) {
          current_->err = WrongType(k, "scope");
        }
        return nullptr;
      case Level::List:
        if (k == Kind::Null) {
          list_->items.emplace_back();
        } else if (k != Kind::String && !list_->bad) {
          list_->bad = k;
        }
        return nullptr;
    }
    return nullptr;
  }
  bool Scalar(Kind k) {
    (void)ScalarSlot(k);
    return true;
  }

  bool Open(Kind k) {
    if (skip_) {
      ++skip_;
      return true;
    }
    Level next = Level::Root;
    switch (At()) {
      case Level::Root:
        root = k;
        if (k == Kind::Object) next = Level::Top;
        break;
      case Level::Top:
        if (policies_) {
          policies_->Reset(k);
          if (k == Kind::Array) {
            current_ = policies_;
            next = Level::Policies;
          }
        }
        if (value_) value_->Reset(k);
        value_ = nullptr;
        policies_ = nullptr;
        break;
      case Level::Policies:
        if (k == Kind::Object && !current_->err) {
          policy_.Clear();
          next = Level::Policy;
        } else if (!current_->err) {
          current_->err = WrongType(k, "scope");
        }
        break;
      case Level::Policy:
        if (list_) {
          list_->Reset(k);
          if (k == Kind::Array) next = Level::List;
        }
        if (value_) value_->Reset(k);
        value_ = nullptr;
        if (next != Level::List) list_ = nullptr;
        break;
      case Level::List:
        if (!list_->bad) list_->bad = k;
        break;
    }
    if (next == Level::Root) {
      skip_ = 1;
    } else {
      levels_[++depth_] = next;
    }
    return true;
  }

  bool Close() {
    if (skip_) {
      --skip_;
      return true;
    }
    const Level done = At();
    --depth_;
    if (done == Level::Policy) {
      AccessPolicy& p = current_->items.emplace_back();
      current_->err = policy_.Decode(p);
    } else if (done == Level::List) {
      list_ = nullptr;
    }
    return true;
  }

  std::array<Want<Value>, N>& wants_;
  Want<PolicyList>* scope_;
  bool fold_;
  std::array<Level, 5> levels_{Level::Root};
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;    // levels inside a value that is not kept
  Value* value_ = nullptr;  // where the value of the member just keyed goes
  PolicyList* policies_ = nullptr;
  TextList* list_ = nullptr;
  PolicyList* current_ = nullptr;  // the list of policies being read
  PolicyWants policy_;             // the policy being read
};

// The whole text as one JSON value, read by `r`; false when it is not JSON.
template <std::size_t N>
bool Read(std::string_view text, Reader<N>& r) {
  return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &r);
}

// ---- claims ----

const char kNotJSON[] = "invalid character in token segment: not JSON";

// `json` false: the text is not JSON at all; otherwise the error is the claims' own.
Err DecodeClaims(std::string_view text, Claims& c, bool& json) {
  std::array<Want<Value>, 12> w{{{"uid"},
                                 {"aud"},
                                 {"jti"},
                                 {"iss"},
                                 {"sub"},
                                 {"sub_type"},
                                 {"origin"},
                                 {"exp"},
                                 {"iat"},
                                 {"nbf"},
                                 {"ver"},
                                 {"totp_time"}}};
  Want<PolicyList> scope{"scope"};
  Reader r(w, &scope, true);
  json = Read(text, r);
  if (!json) return Err::New(kNotJSON);
  if (r.root == Kind::Null) return {};
  if (r.root != Kind::Object) return Errorf("json: cannot unmarshal {} into claims", KindName(*r.root));
  std::string* texts[] = {&c.Uid, &c.Audience, &c.Id, &c.Issuer, &c.Subject, &c.SubType, &c.Origin};
  for (std::size_t i = 0; i < 7; ++i)
    if (Err e = Text(w[i].Found(), w[i].key, *texts[i])) return e;
  int64_t* ints[] = {&c.ExpiresAt, &c.IssuedAt, &c.NotBefore, &c.Version, &c.TOTPTime};
  for (std::size_t i = 0; i < 5; ++i)
    if (Err e = Int(w[7 + i].Found(), w[7 + i].key, *ints[i])) return e;
  PolicyList* s = scope.Found();
  if (!s || s->kind == Kind::Null) return {};
  if (s->kind != Kind::Array) return WrongType(s->kind, "scope");
  if (s->err) return s->err;
  c.Scope = std::move(s->items);
  return {};
}

Err DecodeHeader(std::string_view text, TokenHeader& h) {
  std::array<Want<Value>, 2> w{{{"alg"}, {"kid"}}};
  Reader r(w, nullptr, false);
  if (!Read(text, r)) return Err::New(kNotJSON);
  if (w[0].exact.set && w[0].exact.kind == Kind::String) h.alg = std::move(w[0].exact.text);
  if (w[1].exact.set) {
    h.kidPresent = true;
    if (w[1].exact.kind == Kind::String) h.kid = std::move(w[1].exact.text);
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

Result<UnverifiedShared> ParseUnverifiedShared(std::string_view token) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Err::New("token contains an invalid number of segments");
  UnverifiedShared u;
  const std::string_view input = token.substr(0, d2);
  // A client sends one token with every request until it expires: the header and claims of
  // the last signing input read on this thread are kept, so its JSON is read once, and so is
  // the decoding of the last signature text. The signature is still checked every time. What
  // is kept never changes once read, so it is handed out as it is.
  struct LastRead {
    std::string input;  // empty: nothing kept
    std::shared_ptr<const TokenHeader> header;
    SharedClaims claims;
    std::string signatureText;  // empty: nothing kept
    std::shared_ptr<const std::string> signature;
  };
  thread_local LastRead last;
  if (!last.input.empty() && last.input == input) {
    u.header = last.header;
    u.claims = last.claims;
  } else {
    auto header = std::make_shared<TokenHeader>();
    auto h = DecodeSegment(token.substr(0, d1));
    if (!h) return Wrapf(h.error(), "cannot read token header");
    if (Err e = DecodeHeader(*h, *header)) return Wrapf(e, "cannot read token header");
    auto p = DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1));
    if (!p) return Wrapf(p.error(), "cannot read token claims");
    bool json = true;
    auto claims = std::make_shared<Claims>();
    if (Err e = DecodeClaims(*p, *claims, json)) return json ? e : Wrapf(e, "cannot read token claims");
    u.header = std::move(header);
    u.claims = std::move(claims);
    constexpr std::size_t kKeptAtMost = 16 * 1024;
    if (input.size() <= kKeptAtMost) {
      last.input.assign(input);
      last.header = u.header;
      last.claims = u.claims;
    }
  }
  const std::string_view signatureText = token.substr(d2 + 1);
  if (!last.signatureText.empty() && last.signatureText == signatureText) {
    u.signature = last.signature;
  } else {
    auto s = DecodeSegment(signatureText);
    if (!s) return Wrapf(s.error(), "cannot read token signature");
    u.signature = std::make_shared<const std::string>(std::move(*s));
    // A signature is a few hundred bytes; a text far beyond that is not kept.
    constexpr std::size_t kSignatureKeptAtMost = 4096;
    if (signatureText.size() <= kSignatureKeptAtMost) {
      last.signatureText.assign(signatureText);
      last.signature = u.signature;
    }
  }
  u.signingInput = input;
  return u;
}

Result<Unverified> ParseUnverified(std::string_view token) {
  auto s = ParseUnverifiedShared(token);
  if (!s) return s.error();
  Unverified u;
  u.header = *s->header;
  u.claims = *s->claims;
  u.signingInput = s->signingInput;
  u.signature = *s->signature;
  return u;
}

Err Claims::Valid(int64_t now) const {
  if (ExpiresAt == 0 || ExpiresAt < now) return Err::New("Authorization token expired");
  if (NotBefore != 0 && now < NotBefore) return Err::New("Token is not valid yet");
  return {};
}

}  // namespace sentrel::idp_token
