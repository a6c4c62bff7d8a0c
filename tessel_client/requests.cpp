/*
 * Builds agent requests as plain values and sends nothing. Each builder starts from Make or
 * Authorized, or from a more general builder, and adds the headers, credentials or body its
 * endpoint needs. Text placed in a form, query, path or JSON body first goes through the escaper
 * or serializer for that place, so it cannot alter the structure around it. User credentials and
 * refresh tokens are turned into one forwarded authorization value, after which the general
 * registration or unregistration builder does the rest. Nothing is kept between calls, so their
 * order does not matter.
 */
#include "tessel_client/requests.h"

#include <cstring>

#include "tessel_client/json.h"

namespace tessel {

namespace {

// The trailing blank belongs to the value: the token is appended directly after it.
const char kBearer[] = "Authorization: Bearer ";

// Whatever is not set here keeps the defaults of JexRequest: no headers, no body, timeout 0 and no
// socket.
JexRequest Make(const char* method, std::string path) {
  JexRequest r;
  r.method = method;
  r.path = std::move(path);
  return r;
}

// The bearer line goes in first, so headers added by callers follow it on the wire. The token is
// inserted unchanged.
JexRequest Authorized(const char* method, std::string path, const std::string& token) {
  JexRequest r = Make(method, std::move(path));
  r.headers.push_back(kBearer + token);
  return r;
}

// Bodies sent with their length and without a 100-continue exchange.
void SetSizedBody(JexRequest& r, std::string body) {
  // The length is taken before the move below, which leaves body unspecified. It counts bytes, not
  // characters: "{}" gives "Content-Length: 2".
  r.headers.push_back("Content-Length: " + std::to_string(body.size()));
  r.headers.push_back("Expect:");
  r.body = std::move(body);
}

// Works byte by byte, so a UTF-8 character of two bytes becomes two escapes. The keep list decides
// which marks stay bare and is what separates form escaping from path escaping.
std::string Escape(const std::string& text, const char* keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF, and
  // c >> 4 would give a negative index into hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr(keep, c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: '&' is 0x26 and becomes "%26".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The one-time code selects the scheme: without it "u" and "p" give "Basic dTpw", with it the code
// becomes a third colon-separated field under "Totp". Base64Encode adds no line breaks, so the
// result fits one header line.
std::string Forwarded(const std::string& user, const std::string& password, const std::string& one_time_code) {
  if (one_time_code.empty()) return "Basic " + Base64Encode(user + ":" + password);
  return "Totp " + Base64Encode(user + ":" + password + ":" + one_time_code);
}

// Constructing a std::string from null is undefined, so null becomes empty text. Used for members
// that must appear in the JSON even when unset.
std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

// std::isalnum is locale-dependent; these run in the "C" locale the library never changes, and
// bytes above 127 are never alphanumeric there.
std::string FormEscape(const std::string& value) { return Escape(value, "-._~!$'()*,:@/"); }
// Unlike the form list, this one keeps & + ; and =, which do not split a path, and drops the
// slash, which does.
std::string PathSegmentEscape(const std::string& segment) { return Escape(segment, "-._~!$&'()*+,;=:@"); }

std::string Base64Encode(const std::string& bytes) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts prevent sign extension, which would push the index v >> 18 past 63. "foo"
    // is 0x666F6F and splits into 25, 38, 61, 47, which is "Zm9v".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += abc[v >> 18];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  // One or two bytes remain, padded with zero bits. "f" yields two characters and "==", "fo"
  // yields three and "=".
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += abc[v >> 18];
    out += abc[v >> 12 & 63];
    out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

JexRequest CreateLocationRequest() {
  JexRequest r = Make("GET", "/api/agent/v1/status");
  r.useSocket = true;
  return r;
}

JexRequest CreateStatusRequest(const std::string& token) { return Authorized("GET", "/api/agent/v1/status", token); }

// The four client builders share this endpoint and differ in how the caller is identified: by the
// socket, by user and password, by a token or by a key-pair proof.
JexRequest CreateSsoClientRequest() {
  JexRequest r = Make("POST", "/idp/clients");
  r.useSocket = true;
  return r;
}

JexRequest CreateBasicClientRequest(const std::string& user, const std::string& password) {
  JexRequest r = Make("POST", "/idp/clients");
  // The credentials stay in their own fields; no Authorization line is built here.
  r.user = user;
  r.password = password;
  return r;
}

JexRequest CreateTokenClientRequest(const std::string& token) { return Authorized("POST", "/idp/clients", token); }

JexRequest CreateKeyPairClientRequest(const std::string& pki_auth_string) {
  JexRequest r = Make("POST", "/idp/clients");
  // The std::string conversion is needed because kBearer + "pki." would add two pointers. A proof
  // "m.s" gives "Authorization: Bearer pki.m.s".
  r.headers.push_back(std::string(kBearer) + "pki." + pki_auth_string);
  return r;
}

JexRequest CreateTokenRequest(const std::string& client_id, const std::string& client_secret,
                              const std::string& scope) {
  JexRequest r = Make("POST", "/idp/token");
  r.body = "grant_type=client_credentials&client_id=" + FormEscape(client_id) +
           "&client_secret=" + FormEscape(client_secret);
  // An empty scope leaves the parameter out altogether instead of sending "scope=".
  if (!scope.empty()) r.body += "&scope=" + FormEscape(scope);
  return r;
}

JexRequest CreateGlobalTokenRequest(const std::string& assertion, const std::string& scope) {
  JexRequest r = Make("POST", "/idp/token");
  r.body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + FormEscape(assertion);
  if (!scope.empty()) r.body += "&scope=" + FormEscape(scope);
  return r;
}

JexRequest CreateKeysRequest(const std::string& token) { return Authorized("GET", "/idp/keys", token); }

JexRequest CreateServerIdRequest(const std::string& token) { return Authorized("GET", "/api/agent/v1/id", token); }

JexRequest CreateNotifyReadyRequest(const std::string& host, uint16_t port, const std::string& unit_name,
                                    const std::string& token) {
  JexRequest r = Authorized("PUT", "/api/agent/v1/units/" + PathSegmentEscape(unit_name), token);
  // Host and port are joined before quoting, so a quote inside the host is escaped with the rest
  // and cannot end the JSON string.
  r.body = "{\"location\":" + JsonQuote("http://" + host + ":" + std::to_string(port)) + "}";
  return r;
}

JexRequest CreateGetRegistrationInfoRequest(const std::string& token) {
  return Authorized("GET", "/api/agent/v1/registration", token);
}

JexRequest CreateZmqGatewayRequest(const std::string& token) {
  return Authorized("GET", "/api/agent/v1/registration/zmq", token);
}

// Server, cloud, clusterId, tenantId and clean are written for every non-null info. The remaining
// members appear only when their pointer is non-null, so an empty string is still sent while null
// is omitted.
std::string RegistrationJson(const jex_register_info* info) {
  if (!info) return "{}";
  picojson::object o;  // a std::map: members come out in byte order of their names
  o["server"] = picojson::value(Text(info->server_address));
  o["cloud"] = picojson::value(info->kind == 0);
  o["clusterId"] = picojson::value(Text(info->cluster_id));
  o["tenantId"] = picojson::value(Text(info->tenant_id));
  o["clean"] = picojson::value(info->clean != 0);
  if (info->deployment_tag) o["deploymentTag"] = picojson::value(info->deployment_tag);
  if (info->zmq_public_key) {
    picojson::object zmq;
    zmq["publicKey"] = picojson::value(info->zmq_public_key);
    o["zmqClient"] = picojson::value(zmq);
  }
  if (info->oauth_client_secret) o["oauthClientSecret"] = picojson::value(info->oauth_client_secret);
  if (info->origin) o["origin"] = picojson::value(info->origin);
  return picojson::value(o).serialize();
}

std::string ProxyJson(const jex_http_proxy_t* proxy) {
  if (!proxy) return "{}";
  picojson::object o;
  o["http"] = picojson::value(Text(proxy->http));
  o["https"] = picojson::value(Text(proxy->https));
  o["noProxy"] = picojson::value(Text(proxy->no_proxy));
  return picojson::value(o).serialize();
}

JexRequest CreateRegistationRequest(const std::string& token, const std::string& forwarded,
                                    const jex_register_info* info) {
  JexRequest r = Authorized("PUT", "/api/agent/v1/registration", token);
  // Here forwarded must already hold the complete value, scheme included, such as "Basic dTpw".
  if (!forwarded.empty()) r.headers.push_back("X-Forward-Authorization: " + forwarded);
  SetSizedBody(r, RegistrationJson(info));
  return r;
}

JexRequest CreateUserCredentialsRegistrationRequest(const std::string& token, const std::string& user,
                                                    const std::string& password, const std::string& one_time_code,
                                                    const jex_register_info* info) {
  return CreateRegistationRequest(token, Forwarded(user, password, one_time_code), info);
}

JexRequest CreateRefreshTokenRegistrationRequest(const std::string& token, const std::string& refresh_token,
                                                 const std::string& client_id, const std::string& user_id,
                                                 const std::string& server_url, const jex_register_info* info) {
  picojson::object o;
  o["clientId"] = picojson::value(client_id);
  o["refreshToken"] = picojson::value(refresh_token);
  o["serverUrl"] = picojson::value(server_url);
  if (!user_id.empty()) o["userId"] = picojson::value(user_id);
  // The JSON goes into the header without Base64. It stays on one line because serialize() adds no
  // line breaks by default and escapes those inside values.
  return CreateRegistationRequest(token, "RefreshToken " + picojson::value(o).serialize(), info);
}

JexRequest CreateUnregisterRequest(const std::string& token, const std::string& forwarded, bool force) {
  JexRequest r =
      Authorized("DELETE", std::string("/api/agent/v1/registration?force=") + (force ? "true" : "false"), token);
  if (!forwarded.empty()) r.headers.push_back("X-Forward-Authorization: " + forwarded);
  return r;
}

JexRequest CreateUnregisterUserCredentialsRequest(const std::string& token, const std::string& user,
                                                  const std::string& password, const std::string& one_time_code,
                                                  bool force) {
  return CreateUnregisterRequest(token, Forwarded(user, password, one_time_code), force);
}

JexRequest CreateEnvRequest() { return Make("GET", "/api/agent/v1/env"); }

JexRequest CreateUnitEnvRequest(const std::string& unit_name) {
  // The name is a query value here, so it needs FormEscape; PathSegmentEscape would leave & and =
  // bare and let it add parameters.
  return Make("GET", "/api/agent/v1/env?unit=" + FormEscape(unit_name));
}

JexRequest CreatePostProxyRequest(const std::string& token, const jex_http_proxy_t* proxy) {
  JexRequest r = Authorized("POST", "/api/agent/v1/env/proxy", token);
  SetSizedBody(r, ProxyJson(proxy));
  return r;
}

}  // namespace tessel
