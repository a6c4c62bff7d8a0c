/*
 * Turns the agent's JSON replies into plain structs and strings, and its error replies into error
 * fields. A body is parsed as a JSON object, then members are looked up through Member and their
 * type is tested before they are read. A required member that is missing or of the wrong type is
 * logged and thrown as a JexErrorException, while optional ones come back empty. The token and
 * client-credential parsers keep the reply out of their log lines. The base64url decoder at the
 * end works on its own.
 */
#include "tessel_client/replies.h"

#include <limits>
#include <stdexcept>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/log.h"
#include "tessel_client/reply_errors.h"

namespace tessel {

namespace {

// Marked noreturn so that functions with a result, such as ParseToken, can end on this call.
[[noreturn]] void BadResponse() { throw JexErrorException(kBadResponse, ""); }

// A missing member gives a shared null value, so callers need just one type test for missing, null
// and wrong-typed members. The reference points into `object`, which must outlive it.
const picojson::value& Member(const picojson::value& object, const char* name) {
  static const picojson::value null;
  const auto& o = object.get<picojson::object>();
  auto it = o.find(name);
  return it == o.end() ? null : it->second;
}

std::string StringOr(const picojson::value& object, const char* name) {
  const picojson::value& v = Member(object, name);
  return v.is<std::string>() ? v.get<std::string>() : std::string();
}

// The body as one JSON object, or code 4 after a log line quoting it with the parser's message.
picojson::value ObjectOrBadResponse(const std::string& text) {
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(text, v, error)) {
    Log(kLogError, "can't parse json '" + text + "': " + error);
    BadResponse();
  }
  return v;
}

// The object of a reply whose "null" or empty text means an empty record.
bool OptionalObject(const std::string& text, picojson::value& out) {
  // Only the exact text counts: " null" with a leading blank goes to the parser and fails as a
  // non-object.
  if (text.empty() || text == "null") return false;
  out = ObjectOrBadResponse(text);
  return true;
}

}  // namespace

// The body is read only when a header line matches exactly; otherwise the status becomes the code,
// so 409 gives "409". An empty or unparsable JSON body leaves every field empty, the code
// included, and does not throw.
AgentErrorFields ParseErrorResponse(const JexResponse& reply) {
  AgentErrorFields f;
  bool json = false;
  for (const auto& line : reply.headers) json = json || line == "Content-Type: application/json";
  if (!json) {
    f.code = std::to_string(reply.status);
    return f;
  }
  if (reply.body.empty()) return f;
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(reply.body, v, error)) {
    Log(kLogError, "can't parse json '" + reply.body + "': " + error);
    return f;
  }
  f.domain = StringOr(v, "domain");
  f.code = StringOr(v, "code");
  const picojson::value& debug = Member(v, "debug");
  if (debug.is<picojson::object>()) f.details = StringOr(debug, "msg");
  return f;
}

bool IsInvalidClient(const JexErrorException& e) {
  return e.HttpStatus() == 401 && (e.CodeString() == "InvalidClient" || e.CodeString() == "INVALID_CLIENT");
}

picojson::value parseJSON(const std::string& text) {
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(text, v, error)) {
    Log(kLogError, "can't parse the response '" + text + "': " + error);
    BadResponse();
  }
  return v;
}

std::string ParseLocation(const std::string& text) {
  picojson::value v;
  std::string error;
  if (!ParseJsonObject(text, v, error)) {
    Log(kLogError, "can't parse json '" + text + "': " + error);
    // Unlike the other parsers, this one passes the reply itself as the error's text.
    throw JexErrorException(kBadResponse, text);
  }
  const picojson::value& loc = Member(v, "location");
  if (!loc.is<std::string>()) {
    Log(kLogError, "can't find 'location' field in json '" + text + "'");
    throw JexErrorException(kBadResponse, text);
  }
  return loc.get<std::string>();
}

UpstreamStatus ParseStatus(const std::string& text) {
  picojson::value v = parseJSON(text);
  const picojson::value& up = Member(v, "upstream");
  // No upstream object means the agent has no registration, which is a different error from a
  // malformed upstream below.
  if (!up.is<picojson::object>()) {
    Log(kLogError, "upstream is not available: '" + text);
    throw JexErrorException(kNotRegistered, "tessel is not registered");
  }
  const picojson::value& online = Member(up, "online");
  const picojson::value& connected = Member(up, "connected");
  if (!online.is<bool>() || !connected.is<bool>()) {
    Log(kLogError, "status response is malformed: '" + text);
    BadResponse();
  }
  return {online.get<bool>(), connected.get<bool>()};
}

std::string ParseServerId(const std::string& text) {
  picojson::value v = ObjectOrBadResponse(text);
  const picojson::value& id = Member(v, "id");
  if (!id.is<std::string>()) {
    Log(kLogError, "can't parse json '" + text);
    BadResponse();
  }
  return id.get<std::string>();
}

RegistrationInfo ParseRegistration(const std::string& text) {
  picojson::value v = parseJSON(text);
  const picojson::value& cloud = Member(v, "cloud");
  const picojson::value& server = Member(v, "server");
  const picojson::value& tenant = Member(v, "tenantId");
  // The tenant UUID is required like the other identity members: a reply without it is as
  // malformed as one without a server, so it fails the same way (code 4) instead of as an
  // internal type error.
  const picojson::value& uuid = Member(v, "tenantUUID");
  // Types are tested before any get, since picojson throws its own exception on a mismatch.
  // clusterId is optional and is left out of the test.
  if (!cloud.is<bool>() || !server.is<std::string>() || !tenant.is<std::string>() || !uuid.is<std::string>()) {
    Log(kLogError, "registration response malformed '" + text);
    BadResponse();
  }
  RegistrationInfo r;
  r.cloud = cloud.get<bool>();
  r.server = server.get<std::string>();
  r.tenantId = tenant.get<std::string>();
  r.tenantUUID = uuid.get<std::string>();
  r.clusterId = StringOr(v, "clusterId");
  return r;
}

ZmqGateway ParseZmqGateway(const std::string& text) {
  ZmqGateway g;
  picojson::value v;
  if (!OptionalObject(text, v)) return g;
  const picojson::value& addresses = Member(v, "addresses");
  if (addresses.is<picojson::array>()) {
    // The first string wins and other types are skipped: [5,"a","b"] gives "a". With no string the
    // address stays empty, without an error.
    for (const auto& a : addresses.get<picojson::array>()) {
      if (a.is<std::string>()) {
        g.address = a.get<std::string>();
        break;
      }
    }
  }
  g.publicKey = StringOr(v, "publicKey");
  return g;
}

UnitEnv ParseEnv(const std::string& text) {
  UnitEnv e;
  picojson::value v;
  if (!OptionalObject(text, v)) return e;
  e.workingDirectory = StringOr(v, "workingDirectory");
  e.libraryDirectory = StringOr(v, "libraryDirectory");
  e.logDirectory = StringOr(v, "logDirectory");
  e.tempDirectory = StringOr(v, "tempDirectory");
  e.configDirectory = StringOr(v, "configDirectory");
  return e;
}

ProxyConfig ParseProxy(const std::string& text) {
  ProxyConfig p;
  picojson::value v;
  if (!OptionalObject(text, v)) return p;
  const picojson::value& proxy = Member(v, "proxy");
  if (!proxy.is<picojson::object>()) return p;
  p.http = StringOr(proxy, "http");
  p.https = StringOr(proxy, "https");
  p.noProxy = StringOr(proxy, "noProxy");
  return p;
}

OAuth2Token ParseToken(const std::string& text) {
  picojson::value v;
  std::string error;
  bool ok = ParseJsonObject(text, v, error);
  if (ok) {
    const picojson::value& token = Member(v, "access_token");
    const picojson::value& expires = Member(v, "expires_in");
    // expires_in must be a JSON integer: 60 passes, 60.5 and "60" do not. This needs the 64-bit
    // integer build of picojson set in json.h.
    ok = token.is<std::string>() && expires.is<int64_t>();
    if (ok) {
      // Taken as a signed 32-bit number, as the agent sends it.
      auto seconds = static_cast<int32_t>(expires.get<int64_t>());
      // The expiry is counted from the moment of parsing on the steady clock, so changes of the
      // wall clock do not move it. The type is fixed and not taken from the reply.
      return {"bearer", token.get<std::string>(), std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
    }
  }
  // Nothing of the reply, nor of the parser's message, which may quote it: it holds a token.
  Log(kLogError, "can't parse json");
  BadResponse();
}

ClientCredentials ParseClientCredentials(const std::string& text) {
  picojson::value v;
  std::string error;
  if (ParseJsonObject(text, v, error)) {
    const picojson::value& id = Member(v, "client_id");
    const picojson::value& secret = Member(v, "client_secret");
    if (id.is<std::string>() && secret.is<std::string>()) return {id.get<std::string>(), secret.get<std::string>()};
  }
  // A reply that parses but lacks a member leaves `error` empty, and the line then ends without a
  // position.
  Log(kLogError,
      "can't parse client ID and secret from reply" + (error.empty() ? "" : ": " + SyntaxErrorPosition(error)));
  BadResponse();
}

// Here tempDirectory is required, while ParseEnv lets it be empty.
std::string GetTempPath(const std::string& text) {
  picojson::value v = ObjectOrBadResponse(text);
  const picojson::value& dir = Member(v, "tempDirectory");
  if (!dir.is<std::string>()) {
    Log(kLogError, "can't find  '" + text + "': ");
    BadResponse();
  }
  return dir.get<std::string>();
}

std::string FixPadding(const std::string& text) {
  // Indexed by the length's remainder: "Zg" has 2 and gets "==". Remainder 1 fits no Base64 text;
  // Base64UrlDecode refuses it before calling here.
  static const char* const pads[] = {"", "===", "==", "="};
  return text + pads[text.size() % 4];
}

std::string Base64UrlDecode(const std::string& text) {
  if (text.find('=') != std::string::npos || text.size() % 4 == 1)
    throw std::runtime_error("base64url: malformed text");
  std::string padded = FixPadding(text);
  std::string out;
  out.reserve(padded.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : padded) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      throw std::runtime_error("base64url: character outside the alphabet");
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    // Six bits come in per character and a byte leaves once eight are held. "Zg" is 25 and 32, so
    // acc is 1632; shifted right by 4 it gives 102, the letter f, and the 4 bits left over are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return out;
}

}  // namespace tessel
