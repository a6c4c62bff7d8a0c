/*
 * Reads a compact token by parsing its header and claims into JSON trees, and compares that
 * reading with another one. ParseUnverified splits the token, decodes each segment with the shared
 * DecodeSegment and fills the claims through small typed getters that stop at the first error. The
 * order of those steps decides which error a token with several faults reports, and Compare checks
 * error texts too, so order and wording are part of what the two readers must agree on.
 */
#pragma once
// The token reader as it was written over a JSON document tree: slow, but easy to read. The
// tests and the fuzz target hold the tree-less reader to it, token for token.
#include <strings.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sentrel/idp_token/idp_token.h"

namespace sentrel::idp_token::reference {

using nlohmann::json;

// JSON keys match exactly, or else without regard to case (the first such key in key order).
inline const json* Field(const json& obj, std::string_view key) {
  // An exact key wins even when its value is null: with "UID" set to "a" and "uid" set to null,
  // the claim counts as absent.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // The library keeps object keys sorted by byte, and capitals sort before small letters, so "SUB"
  // is taken before "Sub". The sizes are compared first because strncasecmp alone would accept a
  // longer key that begins the same way.
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (i.key().size() == key.size() && strncasecmp(i.key().data(), key.data(), key.size()) == 0) return &*i;
  return nullptr;
}

inline Err WrongType(const json& v, std::string_view key) {
  return Errorf("json: cannot unmarshal {} into claim {}", v.type_name(), key);
}

// A missing or null member is no error and leaves out as it was.
inline Err Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return WrongType(*v, key);
  out = v->get<std::string>();
  return {};
}

inline Err Int(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  // The parser stores non-negative whole numbers as unsigned, and is_number_integer is true for
  // those as well, so this test must come first. Otherwise 9223372036854775808 would turn negative
  // instead of being refused.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return WrongType(*v, key);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  // Fractions and exponents are stored as floating point and end here, so 1.0 and 1e3 are refused
  // although their values are whole.
  return WrongType(*v, key);
}

inline Err Texts(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return WrongType(*v, key);
  for (const auto& e : *v) {
    // A null element keeps its place as an empty text: ["a", null] gives two items. An element of
    // another type is reported by its own type, not as an array.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return WrongType(e, key);
    out.push_back(e.get<std::string>());
  }
  return {};
}

inline Err DecodePolicy(const json& o, AccessPolicy& p) {
  // A null in the scope list is a policy with nothing set, so it still takes up an entry.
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

inline Err DecodeClaims(const json& o, Claims& c) {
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
  // Texts are read before numbers and numbers before the scope. With both "exp" and "uid" of the
  // wrong type, the error names "uid" wherever they stand in the text.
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

inline Result<json> DecodeJSON(std::string_view seg) {
  auto raw = DecodeSegment(seg);
  if (!raw) return raw.error();
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  json j = json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return Err::New("invalid character in token segment: not JSON");
  return j;
}

inline Result<Unverified> ParseUnverified(std::string_view token) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b.c" passes, "a.b" and "a.b.c.d" do not. An empty segment
  // passes here and is left to the later steps.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Err::New("token contains an invalid number of segments");
  Unverified u;
  auto h = DecodeJSON(token.substr(0, d1));
  if (!h) return Wrapf(h.error(), "cannot read token header");
  // A header that is JSON but not an object is no error and leaves alg and kid unset. Its keys are
  // matched exactly, without the case folding used for claims.
  if (h->is_object()) {
    if (auto a = h->find("alg"); a != h->end() && a->is_string()) u.header.alg = a->get<std::string>();
    if (auto k = h->find("kid"); k != h->end()) {
      // A kid that is not a string still counts as present, with an empty text.
      u.header.kidPresent = true;
      if (k->is_string()) u.header.kid = k->get<std::string>();
    }
  }
  auto p = DecodeJSON(token.substr(d1 + 1, d2 - d1 - 1));
  if (!p) return Wrapf(p.error(), "cannot read token claims");
  // An error in the claims' content is passed on without the prefix that bad base64 or bad JSON
  // gets.
  if (Err e = DecodeClaims(*p, u.claims)) return e;
  auto s = DecodeSegment(token.substr(d2 + 1));
  if (!s) return Wrapf(s.error(), "cannot read token signature");
  u.signature = std::move(*s);
  // The signing input is the text before the second dot, "a.b" for "a.b.c". It views the caller's
  // token unless the field makes its own copy.
  u.signingInput = token.substr(0, d2);
  return u;
}

// Base64url without fill, for making token segments from raw bytes.
inline std::string EncodeSegment(std::string_view raw) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // Bits already written out stay above the useful ones and are masked off by the 63, so acc
    // needs no clearing.
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[acc >> bits & 63]);
    }
  }
  // The last bits are moved to the top of the symbol with zeros below, as DecodeSegment demands.
  // The single byte FF gives 63 and then 48, "_w".
  if (bits > 0) out.push_back(abc[acc << (6 - bits) & 63]);
  return out;
}

inline bool Same(const AccessPolicy& a, const AccessPolicy& b) {
  return a.TenantID == b.TenantID && a.ResourceServerID == b.ResourceServerID &&
         a.ResourceNamespace == b.ResourceNamespace && a.ResourcePath == b.ResourcePath && a.Role == b.Role &&
         a.TenantUUID == b.TenantUUID && a.AllowPermissions == b.AllowPermissions &&
         a.DenyPermissions == b.DenyPermissions;
}

inline bool Same(const Claims& a, const Claims& b) {
  // Equal sizes must be settled first, since the loop indexes b by a's length.
  if (a.Scope.size() != b.Scope.size()) return false;
  for (size_t i = 0; i < a.Scope.size(); ++i)
    if (!Same(a.Scope[i], b.Scope[i])) return false;
  return a.Uid == b.Uid && a.Audience == b.Audience && a.ExpiresAt == b.ExpiresAt && a.Id == b.Id &&
         a.IssuedAt == b.IssuedAt && a.Issuer == b.Issuer && a.NotBefore == b.NotBefore && a.Subject == b.Subject &&
         a.Version == b.Version && a.TOTPTime == b.TOTPTime && a.SubType == b.SubType && a.Origin == b.Origin;
}

// Empty when both readings agree (outcome, error text, header, claims, signature), else what differs.
inline std::string Compare(const Result<Unverified>& got, const Result<Unverified>& want) {
  if (bool(got) != bool(want))
    return got ? "accepted, reference refused: " + want.error().Text() : "refused: " + got.error().Text();
  // Two refusals agree only when their texts are equal. Past this line both results hold a value
  // and can be read.
  if (!got) return got.error().Text() == want.error().Text() ? "" : got.error().Text() + " / " + want.error().Text();
  if (got->header.alg != want->header.alg) return "alg";
  if (got->header.kidPresent != want->header.kidPresent || got->header.kid != want->header.kid) return "kid";
  if (!Same(got->claims, want->claims)) return "claims";
  if (got->signature != want->signature || got->signingInput != want->signingInput) return "signature";
  return "";
}

}  // namespace sentrel::idp_token::reference
