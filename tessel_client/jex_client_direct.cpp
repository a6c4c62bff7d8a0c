/*
 * Talks over HTTP to a registration service and an identity service, and keeps the outcome in
 * reg_, which is also stored on disk. Registration obtains an authorization, posts a description
 * of this host, logs in with the credentials it gets back, confirms, and only then replaces reg_.
 * Ordinary requests take the server from reg_ and a bearer token from the token store, and a 401
 * leads to one token refresh and one repeat. The getters copy fields out under mu_. Free functions
 * at the top build and check the JSON, so malformed replies fail before any state changes.
 */
#include "tessel_client/jex_client_direct.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>

#include "tessel_client/connection.h"
#include "tessel_client/error_codes.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/json.h"
#include "tessel_client/log.h"
#include "tessel_client/settings.h"

namespace tessel {

namespace {

const char kRegistrations[] = "/api/agent_manager/v2/agent_registrations";
const char kFormType[] = "Content-Type: application/x-www-form-urlencoded";
const char kJsonType[] = "Content-Type: application/json";

// An error yields an empty name, which the registration request still carries as "hostname". The
// buffer starts zeroed and its last byte is withheld from gethostname, so a truncated name is
// still terminated.
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Constructing a std::string from a null pointer is undefined, so optional C strings pass through
// here and null becomes empty.
std::string Text(const char* text) { return text ? text : ""; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsPlainHttp(const std::string& url) { return StartsWithNoCase(url, "http://"); }

// The credentials of a registration go to addresses the cloud names; an https address the
// caller gave must not turn into a plain one on the cloud's word.
void RefuseDowngrade(const std::string& given, const std::string& named, const char* what) {
  if (!IsPlainHttp(given) && IsPlainHttp(named))
    throw JexErrorException(kBadResponse, std::string("refusing the unencrypted ") + what + " '" + named +
                                              "' for the encrypted server '" + given + "'");
}

// Null stands both for a value that isn't an object and for an absent key. The pointer leads into
// v and is good only as long as v lives unchanged.
const picojson::value* MemberOf(const picojson::value& v, const char* key) {
  if (!v.is<picojson::object>()) return nullptr;
  const auto& o = v.get<picojson::object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// A null pointer counts as the wrong type, so the result of MemberOf can be tested for presence
// and type in one step.
template <class T>
bool Is(const picojson::value* v) {
  return v && v->is<T>();
}

// The reply quoted in an error with every secret value replaced.
std::string Masked(const std::string& body) { return MaskJsonSecrets(body, {"client_secret", "access_token"}); }

[[noreturn]] void BadReply(const std::string& message) { throw JexErrorException(kBadResponse, message); }

// The member of that type, else code 4 with what is missing and the masked body.
template <class T>
const picojson::value& Require(const picojson::value& v, const char* key, const char* missing,
                               const std::string& body) {
  // The returned reference points into v, so callers copy what they need before the parsed
  // document goes out of scope.
  const picojson::value* m = MemberOf(v, key);
  if (!Is<T>(m)) BadReply(std::string(missing) + " json '" + Masked(body) + "'");
  return *m;
}

// Lets a log line show whether a value was present without showing the value.
std::string Mark(const std::string& text) { return text.empty() ? "-" : "+"; }

// The build comes first here, whereas Unit lists the release before it. Build "1" and release
// "0.0.0" give {"current":{"build":"1","release_id":"0.0.0"}}.
picojson::value Current(const std::string& build, const std::string& release) {
  picojson::object current{{"build", picojson::value(build)}, {"release_id", picojson::value(release)}};
  return picojson::value(picojson::object{{"current", picojson::value(current)}});
}

}  // namespace

// The base class gets an empty message because the whole text is composed here. For "Ping" it ends
// in "Description: Ping not implemented."
NotImplementedException::NotImplementedException(const std::string& operation)
    : JexErrorException(kNotImplemented, ""),
      text_("\n\tError Code: " + std::to_string(kNotImplemented) + "\n\tDescription: " + operation +
            " not implemented.") {}

std::string SanitizeUrl(const std::string& text) {
  if (text.empty()) return text;
  std::string out = text;
  if (!StartsWithNoCase(out, "http://") && !StartsWithNoCase(out, "https://")) out = "https://" + out;
  if (out.back() == '/') out.pop_back();
  return out;
}

std::string NewAgentId() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already gathered. Any other failure throws, so no id is made from a
  // partly filled buffer.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("can't read random bytes for the agent id");
    got += static_cast<size_t>(n);
  }
  // Each word joins two bytes, the lower one first, which gives the eight groups of four digits
  // that are printed below.
  unsigned w[8];
  for (int i = 0; i < 8; ++i) w[i] = bytes[2 * i] + 256u * bytes[2 * i + 1];
  // The top digit of the third group is the version, so 0xabcd becomes 0x4bcd. The next line sets
  // the two variant bits, which makes the first digit of the fourth group 8, 9, a or b: 0xffff
  // becomes 0xbfff.
  w[3] = (w[3] & 0x0fff) | 0x4000;
  w[4] = (w[4] & 0x3fff) | 0x8000;
  // The text takes 36 characters and a terminator, which fits in 40.
  char out[40];
  std::snprintf(out, sizeof out, "%04x%04x-%04x-%04x-%04x-%04x%04x%04x", w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                w[7]);
  return out;
}

// All three fields must be present with the right type, otherwise BadReply is thrown and no token
// results. A quoted "expires_in" is refused because it is a string.
OAuth2Token ParseAuthorizationResponse(const std::string& body) {
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(body, v, error))
    BadReply("can't parse json '" + Masked(body) + "': " + SyntaxErrorPosition(error));
  const picojson::value& type = Require<std::string>(v, "token_type", "can't find 'token_type' field in", body);
  const picojson::value& access = Require<std::string>(v, "access_token", "can't find 'access_token' field in", body);
  const picojson::value& expires = Require<int64_t>(v, "expires_in", "can't find 'expires_in' field in", body);
  auto seconds = static_cast<int32_t>(expires.get<int64_t>());
  // The lifetime turns into a deadline counted from the moment of parsing: 3600 means one hour
  // from now. The steady clock keeps that deadline unaffected when the system time is set.
  return {type.get<std::string>(), access.get<std::string>(),
          std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
}

// Optional texts are left out when empty, so the server sees a missing member and not an empty
// one. The host name, id, core version and platform are written in every case.
std::string SerializeRegistrationRequest(const AgentRegistrationRequest& r) {
  picojson::object o;
  if (!r.clusterId.empty()) o["cluster_id"] = picojson::value(r.clusterId);
  o["core_version"] = Current(r.build, r.release);
  if (!r.deploymentTag.empty()) o["deployment_tag"] = picojson::value(r.deploymentTag);
  o["hostname"] = picojson::value(r.hostName);
  o["id"] = picojson::value(r.agentId);
  if (!r.oauthClientSecret.empty()) o["oauth_client_secret"] = picojson::value(r.oauthClientSecret);
  o["platform"] = picojson::value(picojson::object{{"arch", picojson::value(r.platformArch)},
                                                   {"family", picojson::value(r.platformFamily)},
                                                   {"name", picojson::value(r.platformName)}});
  if (!r.tenantId.empty()) o["tenant_id"] = picojson::value(r.tenantId);
  // Without units the member is missing altogether; no empty array is sent.
  if (!r.units.empty()) {
    picojson::array units;
    for (const auto& u : r.units)
      units.emplace_back(picojson::object{{"name", picojson::value(u.name)}, {"version", Current(u.build, u.release)}});
    o["units"] = picojson::value(units);
  }
  if (!r.agentZmqPublicKey.empty()) o["zmq_agent_public_key"] = picojson::value(r.agentZmqPublicKey);
  return picojson::value(o).serialize();
}

// Mandatory members are all looked up before the first write to result, so a reply that lacks one
// leaves result as it was. The gateway part is checked later, after the other fields have been
// filled.
void ParseRegistrationResponse(const std::string& body, AgentRegistrationResult& result) {
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(body, v, error))
    BadReply("can't parse json '" + Masked(body) + "': " + SyntaxErrorPosition(error));
  const picojson::value& oauth = Require<picojson::object>(v, "oauth", "can't find 'oauth' object in", body);
  const picojson::value& id = Require<std::string>(oauth, "client_id", "can't find 'client_id' field in 'oauth'", body);
  const picojson::value& secret =
      Require<std::string>(oauth, "client_secret", "can't find 'client_secret' field in 'oauth'", body);
  const picojson::value& tenant = Require<picojson::object>(v, "tenant", "can't find 'tenant' object in", body);
  const picojson::value& tenantId = Require<std::string>(tenant, "id", "can't find 'id' field in 'tenant'", body);
  const picojson::value& registration =
      Require<std::string>(v, "registration_id", "can't find 'registration_id' field in", body);
  const picojson::value& idp = Require<picojson::object>(v, "idp", "can't find 'idp' object in", body);
  const picojson::value& address = Require<std::string>(idp, "address", "can't find 'address' field in 'idp'", body);
  const picojson::value& name = Require<std::string>(idp, "name", "can't find 'name' field in 'idp'", body);
  result.oauthClientId = id.get<std::string>();
  result.oauthClientSecret = secret.get<std::string>();
  result.tenantId = tenantId.get<std::string>();
  // This parser takes no UUID from the reply, so the field is emptied to keep a reused result from
  // carrying an earlier one.
  result.tenantUUID.clear();
  result.registrationId = registration.get<std::string>();
  result.idpAddress = SanitizeUrl(address.get<std::string>());
  result.idpName = name.get<std::string>();
  // Emptied before the optional part, so a reply without a gateway can't leave the addresses or
  // key of a previous parse in place.
  result.zmqGatewayAddresses.clear();
  result.zmqGatewayPublicKey.clear();
  const picojson::value* gateway = MemberOf(v, "zmq_gateway");
  // The gateway is optional, and a member that isn't an object is treated like an absent one. Once
  // the object is there, both "addresses" and "public_key" become mandatory.
  if (!Is<picojson::object>(gateway)) return;
  const picojson::value& addresses =
      Require<picojson::array>(*gateway, "addresses", "can't find 'addresses' array in 'zmq_gateway'", body);
  // Entries that aren't strings are skipped without an error, so the list may end up shorter than
  // the array, or empty.
  for (const auto& a : addresses.get<picojson::array>())
    if (a.is<std::string>()) result.zmqGatewayAddresses.push_back(a.get<std::string>());
  const picojson::value& key =
      Require<std::string>(*gateway, "public_key", "can't find 'public_key' field in 'zmq_gateway'", body);
  result.zmqGatewayPublicKey = key.get<std::string>();
}

// verifyTls gates both arguments: when it is false, both are false whatever verifyHost and
// verifyPeer say.
JexClientDirect::JexClientDirect() : curl_(verifyTls && verifyHost, verifyTls && verifyPeer) {
  // A proxy in proxy_ takes precedence, and TesselConfig::proxy serves only when that one is
  // empty. GetProxyConfig makes the same choice.
  curl_.SetProxy(!proxy_.proxy.empty() ? proxy_.proxy : TesselConfig::proxy);
  // The id is generated once and stored right away, because it names this agent in the
  // registration request and in the later DELETE. A new id at each start would no longer match
  // what the server knows.
  if (reg_.agentId.empty()) {
    reg_.agentId = NewAgentId();
    reg_.Store();
  }
  LogDbg("JexClientDirect", "");
}

JexClientDirect::~JexClientDirect() = default;

void JexClientDirect::LogDbg(const std::string& name, const std::string& text) const {
  // Leaves before any formatting when debug logging is off. The object's address in the line tells
  // several clients in one process apart.
  if (!LogEnabled(kLogDebug)) return;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  Log(kLogDebug, std::string(address) + " " + name + " " + text);
}

// Uses neither reg_ nor mu_, so it works for RegisterLocked, which holds the lock and has
// credentials not yet committed, as well as for callers that have released it. The token is only
// returned; keeping it is up to the caller.
OAuth2Token JexClientDirect::AuthorizeBySecret(const std::string& address, const std::string& id,
                                               const std::string& secret, const std::string& scope) {
  // Every value is escaped because the body is a form: an unescaped "&" in a secret would end the
  // field early, while "a&b" goes out as "a%26b".
  std::string body =
      "grant_type=client_credentials&client_id=" + curl_.Escape(id) + "&client_secret=" + curl_.Escape(secret);
  if (!scope.empty()) body += "&scope=" + curl_.Escape(scope);
  JexResponse reply = curl_.Perform("POST", address + "/idp/token", {kFormType}, body, 0);
  reply.ThrowIfFailed();
  return ParseAuthorizationResponse(reply.body);
}

// Trades a login for a token, with a path that depends on the kind of server. The one-time code
// and the Origin header are added only when given, and an empty code counts as not given.
OAuth2Token JexClientDirect::AuthorizeByPassword(const std::string& address, bool cloud, const std::string& login,
                                                 const std::string& password, const char* totp, const char* origin) {
  std::vector<std::string> headers{kFormType};
  if (origin) headers.push_back(std::string("Origin: ") + origin);
  std::string url = address + (cloud ? "/api/2/idp/token" : "/idp/token");
  std::string body = "grant_type=password&username=" + curl_.Escape(login) + "&password=" + curl_.Escape(password);
  if (totp && *totp) body += "&totp_code=" + curl_.Escape(totp);
  JexResponse reply = curl_.Perform("POST", url, headers, body, 0);
  reply.ThrowIfFailed();
  return ParseAuthorizationResponse(reply.body);
}

// Requests a fresh token on each call, even if one is already held, and passes it to SetToken
// before copying it out. Throws kNotRegistered when there is no identity address.
void JexClientDirect::GetAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) {
  std::string address, id, secret;
  {
    // The credentials are copied and the lock is released before the network exchange, so a slow
    // identity service doesn't block the other methods. The copies also form one consistent set if
    // a registration runs meanwhile.
    std::lock_guard lk(mu_);
    address = reg_.idpAddress;
    id = reg_.oauthClientId;
    secret = reg_.oauthClientSecret;
  }
  if (address.empty()) throw JexErrorException(kNotRegistered, "");
  OAuth2Token token = AuthorizeBySecret(address, id, secret, Text(scope));
  SetToken(token);
  CopyStringToBuffer(token.accessToken, buffer, size, needed);
}

void JexClientDirect::GetGlobalAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) {
  GetAuthToken(buffer, scope, size, needed);
}

// The pointer to member selects which text of reg_ is returned, so the simple getters share one
// locking pattern. The value is copied under mu_ and the caller's buffer is written after the lock
// is released.
void JexClientDirect::CopyOut(const std::string RegConfig::*field, char* buffer, uint64_t size, uint64_t* needed) {
  std::string value;
  {
    std::lock_guard lk(mu_);
    value = reg_.*field;
  }
  CopyStringToBuffer(value, buffer, size, needed);
}

void JexClientDirect::GetOAuthId(char* b, uint64_t s, uint64_t* n) { CopyOut(&RegConfig::oauthClientId, b, s, n); }
void JexClientDirect::GetOAuthSecret(char* b, uint64_t s, uint64_t* n) {
  CopyOut(&RegConfig::oauthClientSecret, b, s, n);
}
void JexClientDirect::GetServerId(char* b, uint64_t s, uint64_t* n) { CopyOut(&RegConfig::agentId, b, s, n); }
// This client holds no location, so the answer is an empty string, not an error.
void JexClientDirect::GetServerLocation(char* b, uint64_t s, uint64_t* n) { CopyStringToBuffer("", b, s, n); }
void JexClientDirect::RegistrationGetServerAddress(char* b, uint64_t s, uint64_t* n) {
  CopyOut(&RegConfig::server, b, s, n);
}
void JexClientDirect::RegistrationGetClusterId(char* b, uint64_t s, uint64_t* n) {
  CopyOut(&RegConfig::clusterId, b, s, n);
}
void JexClientDirect::RegistrationGetTenantId(char* b, uint64_t s, uint64_t* n) {
  CopyOut(&RegConfig::tenantId, b, s, n);
}
void JexClientDirect::RegistrationGetZmqGatewayPublicKey(char* b, uint64_t s, uint64_t* n) {
  CopyOut(&RegConfig::zmqGatewayPublicKey, b, s, n);
}
// tenantUUID_ lies outside RegConfig, where CopyOut can't reach it, so the same copy under the
// lock is written out here.
void JexClientDirect::RegistrationGetTenantUUID(char* b, uint64_t s, uint64_t* n) {
  std::string value;
  {
    std::lock_guard lk(mu_);
    value = tenantUUID_;
  }
  CopyStringToBuffer(value, b, s, n);
}
void JexClientDirect::RegistrationGetZmqGatewayAddress(char* b, uint64_t s, uint64_t* n) {
  std::string value;
  {
    std::lock_guard lk(mu_);
    // Only the first gateway address is reported; calling front on an empty list would be
    // undefined, so that case gives an empty string.
    if (!reg_.zmqGatewayAddresses.empty()) value = reg_.zmqGatewayAddresses.front();
  }
  CopyStringToBuffer(value, b, s, n);
}

bool JexClientDirect::IsRegistered() {
  std::lock_guard lk(mu_);
  // A non-empty server is the mark of a registration. HttpRoundtrip, GetUpstreamStatus and the
  // removal code test the same field, so it must be set and cleared together with the rest.
  return !reg_.server.empty();
}

bool JexClientDirect::RegistrationIsCloud() {
  std::lock_guard lk(mu_);
  return reg_.cloud;
}

// Unlike the empty Connect overrides in the header, which return quietly, this one and the other
// unsupported operations below throw, so a caller can't take them for done.
void JexClientDirect::VerifyAuthToken(const char*, uint64_t, ScopeCallback, void*) {
  throw NotImplementedException("VerifyAuthToken");
}
void JexClientDirect::Ping() { throw NotImplementedException("Ping"); }
void JexClientDirect::NotifyReady(const std::string&, uint16_t) { throw NotImplementedException("NotifyReady"); }
void JexClientDirect::RegisterRefreshToken(const char*, const char*, const char*, const char*,
                                           const jex_register_info*) {
  throw NotImplementedException("RegisterRefreshToken");
}
// This overload carries no credentials. The removal itself is done by the private overload with
// four arguments.
void JexClientDirect::Unregister(bool) { throw NotImplementedException("Unregister"); }
void JexClientDirect::AbortAll() { throw NotImplementedException("AbortAll"); }

void JexClientDirect::RegisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                              const jex_register_info* info) {
  // info is read on the next line, so it has to be checked here; Register checks the remaining
  // pointers. A kind of 0 selects the cloud, any other value a server of one's own.
  if (!info) throw JexErrorException(kNullPointer, "");
  Register(info->server_address, info->kind == 0, user, password, one_time_code, nullptr, info);
}

void JexClientDirect::RegisterToken(const char* token, const jex_register_info* info) {
  if (!info) throw JexErrorException(kNullPointer, "");
  Register(info->server_address, info->kind == 0, nullptr, nullptr, nullptr, token, info);
}

void JexClientDirect::Register(const char* server, bool cloud, const char* login, const char* password,
                               const char* totp, const char* token, const jex_register_info* info) {
  // Needs a server and either a token or both login and password; the one-time code may be null.
  // The check comes before the server pointer is turned into a std::string.
  if (!server || !((login && password) || token)) throw JexErrorException(kNullPointer, "");
  // Held through the entire exchange, so getters wait until the registration has succeeded or
  // failed. mu_ isn't recursive: nothing called from here may use a method that locks it, such as
  // RefreshToken.
  std::lock_guard lk(mu_);
  RegisterLocked(server, cloud, login, password, totp, token, info);
}

void JexClientDirect::RegisterLocked(std::string server, bool cloud, const char* login, const char* password,
                                     const char* totp, const char* token, const jex_register_info* info) {
  // Changes are gathered in a copy, so a failure at any step of the exchange leaves the current
  // registration intact. The copy also carries over the agent id, which isn't assigned again
  // below.
  RegConfig updated = reg_;
  AgentRegistrationResult result;
  OAuth2Token agentToken;
  try {
    server = SanitizeUrl(server);
    // With a login, the cloud is first asked which server holds that account, and all later steps
    // go there. With a token there is no login to look up, so the given address is used directly.
    if (cloud && !token) {
      JexResponse found = curl_.Perform("GET", server + "/api/1/accounts?login=" + curl_.Escape(login), {}, "", 0);
      found.ThrowIfFailed();
      picojson::value v;
      std::string error;
      if (!ParseJsonObject(found.body, v, error))
        BadReply("can't parse json '" + Masked(found.body) + "': " + SyntaxErrorPosition(error));
      const picojson::value& url =
          Require<std::string>(v, "server_url", "can't find 'server_url' field in", found.body);
      std::string named = SanitizeUrl(url.get<std::string>());
      RefuseDowngrade(server, named, "account server");
      server = named;
    } else if (!cloud) {
      auto slash = server.rfind('/');
      std::string last = slash == std::string::npos ? server : server.substr(slash + 1);
      if (last.find(':') == std::string::npos) server += ":9877";
    }
    std::string authorization;
    if (token) {
      authorization = std::string("bearer ") + token;
    } else {
      authorization = AuthorizeByPassword(server, cloud, login, password, totp, info->origin).ToAuthorizationHeader();
    }
    AgentRegistrationRequest request;
    request.agentId = reg_.agentId;
    request.clusterId = Text(info->cluster_id);
    request.hostName = HostName();
    // The values follow the order of Unit: name, release, build.
    if (!GlobalSettings.unitName.empty()) request.units.push_back({GlobalSettings.unitName, "0.0.0", "1"});
    request.tenantId = Text(info->tenant_id);
    request.deploymentTag = Text(info->deployment_tag);
    request.agentZmqPublicKey = Text(info->zmq_public_key);
    request.oauthClientSecret = Text(info->oauth_client_secret);
    JexResponse registered =
        curl_.Perform("POST", server + kRegistrations, {kJsonType, "Authorization: " + authorization},
                      SerializeRegistrationRequest(request), 0);
    registered.ThrowIfFailed();
    ParseRegistrationResponse(registered.body, result);
    // An empty address means that the server itself acts as identity service. Filling it in
    // matters later too, because RefreshToken takes an empty idpAddress for "not registered".
    if (result.idpAddress.empty()) result.idpAddress = server;
    // This has to come before the next call, which sends the new client secret to that address.
    RefuseDowngrade(server, result.idpAddress, "identity service");
    // Logs in with the credentials just issued. The confirming PUT runs under this token, not
    // under the user's authorization, so a registration is accepted only if its own credentials
    // work.
    agentToken = AuthorizeBySecret(result.idpAddress, result.oauthClientId, result.oauthClientSecret, "");
    JexResponse confirmed = curl_.Perform("PUT", server + kRegistrations + "/" + result.registrationId,
                                          {kJsonType, "Authorization: " + agentToken.ToAuthorizationHeader()}, "", 0);
    confirmed.ThrowIfFailed();
    // Reached only after the server has accepted the confirmation, so updated never mixes old and
    // new credentials.
    updated.cloud = cloud;
    updated.server = server;
    updated.clusterId = Text(info->cluster_id);
    updated.tenantId = result.tenantId;
    updated.idpAddress = result.idpAddress;
    updated.idpName = result.idpName;
    updated.oauthClientId = result.oauthClientId;
    updated.oauthClientSecret = result.oauthClientSecret;
    updated.zmqGatewayAddresses = result.zmqGatewayAddresses;
    updated.zmqGatewayPublicKey = result.zmqGatewayPublicKey;
    updated.agentZmqPublicKey = Text(info->zmq_public_key);
    updated.deploymentTag = Text(info->deployment_tag);
  } catch (const Curl::Exception& e) {
    throw JexErrorException(kConnectionError, std::string("can't register a new agent: ") + e.what());
  } catch (const std::bad_alloc&) {
    throw JexErrorException(kNoMemory, "");
  } catch (const std::exception& e) {
    // Other standard exceptions from the steps above end here under one code, with their own text
    // kept after the prefix. The handler for std::bad_alloc must stand before this one, which
    // would catch it as well.
    throw JexErrorException(kInternalError, std::string("internal error has occured: ") + e.what());
  }
  // Memory is switched over first and the file is written afterwards.
  reg_ = std::move(updated);
  tenantUUID_ = result.tenantUUID;
  SetToken(agentToken);
  try {
    reg_.Store();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // At this point the server and reg_ already hold the registration, so the error concerns the
    // file alone, and IsRegistered answers true.
    throw JexErrorException(kInternalError, std::string("can't save a registration data: ") + e.what());
  }
}

void JexClientDirect::UnregisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                                bool) {
  // The null last argument makes the shared overload log in with the password; UnregisterToken
  // does the reverse. Neither uses its bool argument.
  Unregister(user, password, one_time_code, nullptr);
}

void JexClientDirect::UnregisterToken(const char* token, bool) { Unregister(nullptr, nullptr, nullptr, token); }

void JexClientDirect::Unregister(const char* login, const char* password, const char* totp, const char* token) {
  if (!((login && password) || token)) throw JexErrorException(kNullPointer, "");
  std::lock_guard lk(mu_);
  if (reg_.server.empty()) throw JexErrorException(kInvalidArgument, "Server URL is empty");
  try {
    std::string authorization =
        token ? std::string("bearer ") + token
              : AuthorizeByPassword(reg_.server, reg_.cloud, login, password, totp, nullptr).ToAuthorizationHeader();
    // Addresses the agent by its own id, since the registration id from the reply isn't kept in
    // reg_.
    JexResponse reply = curl_.Perform("DELETE", reg_.server + "/api/agent_manager/v2/agents/" + reg_.agentId,
                                      {"Authorization: " + authorization}, "", 0);
    // Throws before anything is cleared, so when the server refuses, the local registration stays
    // and the call can be repeated.
    reply.ThrowIfFailed();
  } catch (const Curl::Exception& e) {
    throw JexErrorException(kConnectionError, std::string("can't unregister a new agent: ") + e.what());
  } catch (const std::bad_alloc&) {
    throw JexErrorException(kNoMemory, "");
  } catch (const std::exception& e) {
    throw JexErrorException(kInternalError, std::string("internal error has occured: ") + e.what());
  }
  tenantUUID_.clear();
  reg_.Clear();
  try {
    reg_.Store();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw JexErrorException(kInternalError, std::string("can't save a registration data: ") + e.what());
  }
}

// Returns an empty string when there is no registration, where GetAuthToken throws. It locks mu_
// itself, so it must not be called with the lock held.
std::string JexClientDirect::RefreshToken() {
  std::string address, id, secret;
  {
    std::lock_guard lk(mu_);
    address = reg_.idpAddress;
    id = reg_.oauthClientId;
    secret = reg_.oauthClientSecret;
  }
  if (address.empty()) return "";
  OAuth2Token token = AuthorizeBySecret(address, id, secret, "");
  SetToken(token);
  // The identity address and client id presence help diagnosis, while the id, secret and token
  // appear only as "+" or "-".
  LogDbg("RefreshToken",
         "idp=" + address + " id=" + Mark(id) + " secret=" + Mark(secret) + " token=" + Mark(token.accessToken));
  return token.accessToken;
}

JexResponse JexClientDirect::SendRequest(const std::string& server, const jex_http_request_t& request) {
  const JexRequest& r = request.request;
  std::vector<std::string> headers = r.headers;
  // An Authorization header supplied by the caller wins. Otherwise the stored token is used, and a
  // new one is requested only if none is stored.
  if (AuthHeaderIsNotSet(&request)) {
    std::string token = GetToken();
    if (token.empty()) token = RefreshToken();
    headers.push_back("Authorization: Bearer " + token);
  }
  // In libcurl a header with nothing after the colon suppresses the one it would add itself, here
  // "Expect: 100-continue", so a body isn't held back waiting for an interim reply. A caller's own
  // Expect header is left alone.
  if ((r.method == "PUT" || r.method == "POST") && ExpectHeaderIsNotSet(&request)) headers.push_back("Expect: ");
  // Rounds milliseconds up to whole seconds: 1 gives 1, 1000 gives 1 and 1500 gives 2. Rounding
  // down would turn 500 into 0, the value passed when no timeout was given.
  uint32_t timeout = r.timeoutMs > 0 ? static_cast<uint32_t>((r.timeoutMs + 999) / 1000) : 0;
  return curl_.Perform(r.method, CombineUrlParts(server, r.path), headers, r.body, timeout);
}

// Runs the operation once, and a second time only after a 401 and a token refresh. It must
// therefore be fit for repeating and must fetch its token anew each time, as SendRequest does.
void JexClientDirect::WithRetries(const std::function<void()>& operation, const RetryPolicy*) {
  try {
    operation();
  } catch (const JexErrorException& e) {
    if (e.HttpStatus() != 401) throw;
    Log(kLogWarning, std::string("failed to perform request: Unauthorized (401). ") + e.what());
    Log(kLogWarning, "refreshing token and try one more time...");
    (void)RefreshToken();
    // Outside the try block's reach, so a second failure, even another 401, goes to the caller and
    // can't start a loop.
    operation();
  }
}

// A failed HTTP status isn't necessarily an exception for the caller: with throw_agent_errors at
// 0, a 404 comes back as an ordinary response. The response object is allocated here and handed
// over to the caller.
void JexClientDirect::HttpRoundtrip(const jex_http_request_t* request, jex_http_response_t** response,
                                    uint8_t throw_agent_errors) {
  if (!request || !response) throw JexErrorException(kNullPointer, "");
  std::string server;
  {
    std::lock_guard lk(mu_);
    // Both attempts use this copy, so a registration that finishes in between doesn't redirect the
    // request.
    server = reg_.server;
  }
  if (server.empty()) throw JexErrorException(kNotRegistered, "tessel is not registered");
  std::optional<JexResponse> kept;
  RetryPolicy policy = GetRetryPolicy(&request->request);
  try {
    WithRetries(
        [&] {
          // Drops the reply of the first attempt, so that if the second fails before getting its
          // own, the old 401 isn't handed out as its result.
          kept.reset();
          kept = SendRequest(server, *request);
          // Turns a failed status into the exception WithRetries looks for, while the reply itself
          // remains in kept.
          kept->ThrowIfFailed();
        },
        &policy);
  } catch (const JexErrorException& e) {
    // Without a reply of the exchange itself (the token request failed) there is no record
    // to hand back: the caller gets that error.
    if (e.HttpStatus() == 0 || (throw_agent_errors && IsErrorToThrow(e)) || !kept) throw;
  }
  *response = new jex_http_response_t{std::move(*kept)};
}

// Asks without any authorization and never calls ThrowIfFailed, so only status 200 means online. A
// transport failure is an answer here, not an error.
UpstreamStatus JexClientDirect::GetUpstreamStatus() {
  std::string server;
  bool cloud;
  {
    std::lock_guard lk(mu_);
    server = reg_.server;
    cloud = reg_.cloud;
  }
  if (server.empty()) throw JexErrorException(kNotRegistered, "tessel is not registered");
  UpstreamStatus status;
  try {
    JexResponse reply = curl_.Perform("HEAD", CombineUrlParts(server, cloud ? ".ping" : "idp/authorize"), {}, "", 0);
    status.online = reply.status == 200;
  } catch (const Curl::Exception&) {
    status.online = false;
  }
  return status;
}

jex_http_proxy_t* JexClientDirect::GetProxyConfig() {
  std::lock_guard lk(mu_);
  // The braces set the members to null, so if a later allocation throws, FreeHttpProxy doesn't
  // receive indeterminate pointers. On success the caller owns the structure.
  auto* out = new jex_http_proxy_t{};
  try {
    out->http = NewCString(!proxy_.proxy.empty() ? proxy_.proxy : TesselConfig::proxy);
    out->https = NewCString("");
    out->no_proxy = NewCString("");
  } catch (...) {
    FreeHttpProxy(out);
    throw;
  }
  return out;
}

void JexClientDirect::SetProxyConfig(const jex_http_proxy_t* proxy) {
  if (!proxy) throw JexErrorException(kNullPointer, "");
  std::lock_guard lk(mu_);
  // Only the http member is read, and null there becomes an empty string. The setting is stored
  // before curl_ receives it, so a failed store leaves the proxy of curl_ unchanged.
  proxy_.proxy = Text(proxy->http);
  proxy_.Store();
  curl_.SetProxy(proxy_.proxy);
}

std::unique_ptr<Client> AllocClientDirect() { return std::make_unique<JexClientDirect>(); }

}  // namespace tessel
