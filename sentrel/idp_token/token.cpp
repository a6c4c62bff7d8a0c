// The reading of a compact token: three base64url segments, a JSON header and JSON claims.
#include <strings.h>

#include "sentrel/idp_token/idp_token.h"

namespace sentrel::idp_token {
namespace {

using nlohmann::json;

int8_t B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// JSON keys match exactly, or else without regard to case.
const json* Field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (i.key().size() == key.size() && strncasecmp(i.key().data(), key.data(), key.size()) == 0) return &*i;
  return nullptr;
}

Err WrongType(const json& v, std::string_view key) {
  return Errorf("json: cannot unmarshal {} into claim {}", v.type_name(), key);
}

Err Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return WrongType(*v, key);
  out = v->get<std::string>();
  return {};
}

Err Int(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return WrongType(*v, key);
}

Err Texts(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return WrongType(*v, key);
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return WrongType(e, key);
    out.push_back(e.get<std::string>());
  }
  return {};
}

Err DecodePolicy(const json& o, AccessPolicy& p) {
  if (o.is_null()) return {};
  if (!o.is_object()) return WrongType(o, "scope");
  for (auto [k, f] : {std::pair{"tid", &p.TenantID},
                      {"rs", &p.ResourceServerID},
                      {"rn", &p.ResourceNamespace},
                      {"rp", &p.ResourcePath},
                      {"role", &p.Role},
                      {"tuid", &p.TenantUUID}})
    if (Err e = Text(o, k, *f)) return e;
  if (Err e = Texts(o, "allow", p.AllowPermissions)) return e;
  return Texts(o, "deny", p.DenyPermissions);
}

Err DecodeClaims(const json& o, Claims& c) {
  if (o.is_null()) return {};
  if (!o.is_object()) return Errorf("json: cannot unmarshal {} into claims", o.type_name());
  for (auto [k, f] : {std::pair{"uid", &c.Uid},
                      {"aud", &c.Audience},
                      {"jti", &c.Id},
                      {"iss", &c.Issuer},
                      {"sub", &c.Subject},
                      {"sub_type", &c.SubType},
                      {"origin", &c.Origin}})
    if (Err e = Text(o, k, *f)) return e;
  for (auto [k, f] : {std::pair{"exp", &c.ExpiresAt},
                      {"iat", &c.IssuedAt},
                      {"nbf", &c.NotBefore},
                      {"ver", &c.Version},
                      {"totp_time", &c.TOTPTime}})
    if (Err e = Int(o, k, *f)) return e;
  const json* s = Field(o, "scope");
  if (!s || s->is_null()) return {};
  if (!s->is_array()) return WrongType(*s, "scope");
  c.Scope.resize(s->size());
  for (size_t i = 0; i < s->size(); ++i)
    if (Err e = DecodePolicy((*s)[i], c.Scope[i])) return e;
  return {};
}

Result<json> DecodeJSON(std::string_view seg) {
  auto raw = DecodeSegment(seg);
  if (!raw) return raw.error();
  json j = json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return Err::New("invalid character in token segment: not JSON");
  return j;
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
  std::string out(n * 6 / 8, '\0');
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = B64Value(static_cast<unsigned char>(seg[i]));
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits of the last symbol must be zero (one text, one decoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Err::New("illegal base64 data: trailing bits");
  return out;
}

Result<Unverified> ParseUnverified(std::string_view token) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Err::New("token contains an invalid number of segments");
  Unverified u;
  auto h = DecodeJSON(token.substr(0, d1));
  if (!h) return Wrapf(h.error(), "cannot read token header");
  u.header = std::move(*h);
  auto p = DecodeJSON(token.substr(d1 + 1, d2 - d1 - 1));
  if (!p) return Wrapf(p.error(), "cannot read token claims");
  if (Err e = DecodeClaims(*p, u.claims)) return e;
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
