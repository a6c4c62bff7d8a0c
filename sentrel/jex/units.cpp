// The agent operations of a unit: readiness, public key, status, description, registration.
#include "sentrel/jex/client.h"

namespace sentrel::jex {
namespace {

struct StatusInfo {
  std::string version, build, location;
};
struct IdInfo {
  std::string id;
};
struct RegInfo {
  bool cloud = false;
  std::string server, clusterId, tenantId, tenantUUID;
};

// Only the listed statuses succeed; otherwise the status line is the error.
Err ExpectStatus(Outcome o, std::initializer_list<int> ok) {
  // The error goes first because an outcome with an error may hold no response to dereference.
  if (o.error) return o.error;
  httpx::Response& r = *o.response;
  bool good = std::find(ok.begin(), ok.end(), r.status) != ok.end();
  // The body is drained for accepted and refused statuses alike, as no caller gets to see it.
  httpx::DrainAndClose(r.body.get());
  return good ? Err() : Err::New(r.statusLine);
}

}  // namespace
}  // namespace sentrel::jex

// A specialisation must stand in a namespace enclosing its template, so sentrel::jex is closed
// here and reopened below. These field lists also have to come before Describe, whose parsing uses
// them.
template <>
struct sentrel::jsonx::Fields<sentrel::jex::StatusInfo> {
  using T = sentrel::jex::StatusInfo;
  static constexpr auto list =
      std::make_tuple(F("version", &T::version), F("build", &T::build), F("location", &T::location));
};
template <>
struct sentrel::jsonx::Fields<sentrel::jex::IdInfo> {
  static constexpr auto list = std::make_tuple(F("id", &sentrel::jex::IdInfo::id));
};
template <>
struct sentrel::jsonx::Fields<sentrel::jex::RegInfo> {
  using T = sentrel::jex::RegInfo;
  static constexpr auto list =
      std::make_tuple(F("cloud", &T::cloud), F("server", &T::server), F("clusterId", &T::clusterId),
                      F("tenantId", &T::tenantId), F("tenantUUID", &T::tenantUUID));
};

namespace sentrel::jex {

// Tells the agent where the unit listens. Ports 1 to 65535 pass; 0 gets its own message, since the
// agent needs a port that is already fixed.
Err Client::NotifyReady(const std::string& host, int port) const {
  std::string unit = UnitName();
  if (unit.empty()) return Err::New("unit name is not set");
  if (port > 65535 || port < 0) return Err::New("invalid port number");
  if (port == 0) return Err::New("dynamic port is not allowed");
  auto body = std::make_shared<httpx::BytesBody>(fmt::format("{{\"location\":\"http://{}:{}\"}}", host, port));
  return ExpectStatus(PUT("/api/agent/v1/units/" + unit, body), {204, 200});
}

Err Client::SendPublicKey(const std::string& key) const {
  std::string unit = UnitName();
  if (unit.empty()) return Err::New("unit name is not set");
  if (key.empty()) return Err::New("key is empty");
  return ExpectStatus(PUT("/api/agent/v1/units/" + unit + "/pubkey", std::make_shared<httpx::BytesBody>(key)), {204});
}

// Succeeds as soon as a response arrives, whatever its status: it tests that the agent can be
// reached, not that it is well.
Err Client::Ping() const {
  Outcome o = GET("/api/agent/v1/status");
  if (o.error) return o.error;
  httpx::DrainAndClose(o.response->body.get());
  return {};
}

// Makes three GETs in turn and stops at the first failure, so a caller gets a full descriptor or
// an error, never a half-filled one. The answers are fetched separately and may reflect different
// moments.
Result<Descriptor> Client::Describe() const {
  auto read = [this](const std::string& path, auto& dest) -> Err {
    Outcome o = GET(path);
    if (o.error) return o.error;
    return parseResponse(*o.response, dest);
  };
  StatusInfo st;
  IdInfo id;
  RegInfo reg;
  if (Err e = read("/api/agent/v1/status", st)) return e;
  if (Err e = read("/api/agent/v1/id", id)) return e;
  if (Err e = read("/api/agent/v1/registration", reg)) return e;
  Descriptor d;
  // Filled by position: the id comes from the second request, the rest from the first, and the
  // order differs from that of StatusInfo's fields.
  d.Server = {id.id, st.location, st.version, st.build};
  d.Registration = {reg.server, reg.cloud, reg.clusterId, reg.tenantId, reg.tenantUUID};
  return d;
}

Err Client::Register(const FwdAuthMethod* method, const RegOpts& opts) const {
  if (!method) return Err::New("no auth method provided");
  nlohmann::ordered_json body;
  body["cloud"] = opts.IsCloud;
  body["origin"] = opts.Origin;
  body["server"] = opts.Address;
  // An empty cluster id is left out of the body, while an empty tenant id is still sent.
  if (!opts.ClusterID.empty()) body["clusterId"] = opts.ClusterID;
  body["tenantId"] = opts.TenantID;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; the exception is turned into an Err so that
    // none escapes.
    text = body.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Err::New(e.what());
  }
  httpx::Headers h;
  h.Set("X-Forward-Authorization", method->authHeader());
  // WithHeaders returns a changed copy, so the forwarded credential goes with this request and
  // does not stay on the client.
  Outcome o = WithHeaders(h).PUT("/api/agent/v1/registration", std::make_shared<httpx::BytesBody>(text));
  if (o.error) return o.error;
  // The reply's values are dropped; parsing it only decides whether the registration counts as
  // successful.
  std::map<std::string, nlohmann::json> reply;
  if (Err e = parseResponse(*o.response, reply)) return Wrapf(e, "unexpected response");
  return {};
}

Err Client::Unregister(const FwdAuthMethod* method, const UnregOpts& opts) const {
  if (!method) return Err::New("forward auth method must not be nil");
  Client c = *this;
  // A method that reports its own client gets no forward header, and the request goes out with
  // this client's headers alone.
  if (!method->ownClient()) {
    httpx::Headers h;
    h.Set("X-Forward-Authorization", method->authHeader());
    c = WithHeaders(h);
  }
  Outcome o =
      c.DELETE(std::string("/api/agent/v1/registration?force=") + (opts.IgnoreNetworkErrors ? "true" : "false"));
  if (o.error) return o.error;
  httpx::DrainAndClose(o.response->body.get());
  return {};
}

namespace {

// Asks the callback about each scope entry in token order and returns the first answer other than
// kScopeNoDecision. With three entries, if the first is undecided and the second is decided, the
// third is never asked. No callback, no entries or no decision gives kScopeNone.
tokenverify::ScopeVerifyStatus WalkScope(const idp_token::Claims& claims, const tokenverify::ScopeCallback& cb) {
  if (!cb) return tokenverify::kScopeNone;
  for (const auto& p : claims.Scope) {
    auto s = cb(p.TenantID, p.ResourceNamespace, p.ResourcePath, p.Role);
    if (s != tokenverify::kScopeNoDecision) return s;
  }
  return tokenverify::kScopeNone;
}

// Strips one leading "Bearer " or "bearer ": "Bearer abc" becomes "abc", while "BEARER abc" stays
// whole. The result is a view into the caller's text and must not outlive it.
std::string_view WithoutBearer(std::string_view authorization) {
  if (authorization.size() >= 7 && (authorization.substr(0, 7) == "Bearer " || authorization.substr(0, 7) == "bearer "))
    authorization.remove_prefix(7);
  return authorization;
}

}  // namespace

Result<tokenverify::ScopeVerifyStatus> Client::VerifyToken(std::string_view authorization,
                                                           const tokenverify::ScopeCallback& cb) {
  if (!auth_ || !auth_->pars) return Err::New("no token parser");
  auto claims = auth_->pars->Parse(WithoutBearer(authorization));
  if (!claims) return claims.error();
  // The first star opens the Result, the second the claims it points to.
  return WalkScope(**claims, cb);
}

// Works as VerifyToken does, but hands the parser the caller's arrival time along with the token.
Result<tokenverify::ScopeVerifyStatus> Client::VerifyTokenArrived(std::string_view authorization,
                                                                  const tokenverify::ScopeCallback& cb,
                                                                  std::chrono::steady_clock::time_point arrived) {
  if (!auth_ || !auth_->pars) return Err::New("no token parser");
  auto claims = auth_->pars->ParseArrived(WithoutBearer(authorization), arrived);
  if (!claims) return claims.error();
  return WalkScope(**claims, cb);
}

// Has three outcomes: nullopt when TryParse gives no answer, an error when parsing fails, or else
// the scope status. Callers must test the optional before the Result inside it.
std::optional<Result<tokenverify::ScopeVerifyStatus>> Client::TryVerifyToken(std::string_view authorization,
                                                                             const tokenverify::ScopeCallback& cb) {
  // A missing parser is a definite error, not nullopt, so it can't be mistaken for "no answer".
  if (!auth_ || !auth_->pars) return Result<tokenverify::ScopeVerifyStatus>(Err::New("no token parser"));
  auto claims = auth_->pars->TryParse(WithoutBearer(authorization));
  if (!claims) return std::nullopt;
  if (!*claims) return Result<tokenverify::ScopeVerifyStatus>(claims->error());
  return Result<tokenverify::ScopeVerifyStatus>(WalkScope(***claims, cb));
}

}  // namespace sentrel::jex
