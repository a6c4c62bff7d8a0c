/*
 * Queries the cloud platform over HTTP with a bearer token and turns its JSON replies into plain
 * values. A caller makes a transport first and passes it to the KAP functions, which send a GET,
 * check the status, parse the body and pick out fields. The tenant id that GetOfferingItemList
 * needs can be read from a token by ExtractTenantIdFromToken, which works without a request.
 * Problems found in a reply are logged before an error is thrown, while token problems are logged
 * and returned as a code.
 */
#include "platform/kap/platform_calls.h"

#include <memory>
#include <sstream>

#include "core/common/log_stream.h"
#include "core/common/uri/uri.h"
#include "tessel_client/facade/tessel.h"
#include "tessel_client/token.h"

namespace Ostro::Platform {

namespace {

void ErrorLine(const std::string& text) {
  Ostro::LogStreamWrapper([](const std::string& line) {
    _log_line_tag tag;
    OSTRO_LOG_LINE_TAG(tag);
    // The line is passed as an argument and not as the format, because replies quoted in it may
    // contain percent signs.
    Log(tag, 4, nullptr, "%s", line.c_str());
  }) << text;
}

// Being noreturn, it lets a function that returns a value end with this call.
[[noreturn]] void Throw(const Common::LineTag& tag, unsigned int code) { throw Common::Error(tag, code); }

std::string ExtractApplicationBaseApiFromResponse(const Http::TransportResult& result, const std::string& type) {
  // Parsed outside the try block, so a body that is not JSON raises its error directly and is
  // logged once.
  const Json::Value document = TransportResponseAsJson(result);
  // Valid JSON of the wrong shape makes the accessors throw: a reply of "[]" parses, but isMember
  // on an array raises an exception, which ends as kBadReply.
  try {
    if (!document.isMember("items")) {
      ErrorLine("[Platform::KAP] No member 'items' in response: " + document.toStyledString());
      Throw(COMMON_LINE_TAG, kItemsMissing);
    }
    for (const Json::Value& item : document["items"]) {
      // The first item of the type wins. An item without "type" reads as null and does not match;
      // a match without "api_base_url" gives an empty string.
      if (item["type"] == Json::Value(type)) return item["api_base_url"].asString();
    }
    ErrorLine("[Platform::KAP] Failed to extract API base path from platform response for " + type + ": " +
              document.toStyledString());
    Throw(COMMON_LINE_TAG, kItemsMissing);
  } catch (const std::exception& e) {
    ErrorLine(std::string("[Platform::KAP] Unable to parse JSON: ") + e.what());
    Throw(COMMON_LINE_TAG, kBadReply);
  }
}

}  // namespace

Http::Transport::UniquePtr CreateTransportFor(const std::string& address, const std::string& token, unsigned timeout) {
  return Http::WrapWithAuthorizingTransport(Http::CreateHttpTransport(address, timeout),
                                            Http::HttpHeader{"Authorization", "Bearer " + token});
}

Http::Transport::UniquePtr CreateTransport(unsigned timeout) {
  const std::string address = Ostro::Tessel::GetRegistrationServerAddress();
  const std::string token = Ostro::Tessel::GetGlobalAuthToken("");
  return CreateTransportFor(address, token, timeout);
}

Json::Value TransportResponseAsJson(const Http::TransportResult& result) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(result.body);
  // An empty body also fails to parse and ends as kBadReply.
  if (Json::parseFromStream(builder, in, &value, &errors)) return value;
  ErrorLine("Unable to parse json response: " + result.body + " Error: " + errors);
  Throw(COMMON_LINE_TAG, kBadReply);
}

Common::Error ExtractTenantIdFromToken(const std::string& token, std::string& tenantId) {
  static const char kRole[] = "tenant_viewer";
  // Decoding failures and picojson's type mismatches arrive as exceptions, and the handler below
  // turns them into one code. tenantId is written only when an entry matches.
  try {
    const tessel::DecodedToken decoded = tessel::DecodeToken(token);
    const picojson::object& payload = decoded.payload.get<picojson::object>();
    const auto scope = payload.find("scope");
    // Thrown to reach the handler below, so a missing scope counts as an unreadable token and not
    // as a missing role.
    if (scope == payload.end()) throw std::invalid_argument("no scope claim");
    for (const picojson::value& entry : scope->second.get<picojson::array>()) {
      // An entry that is not an object throws here, so it ends the search even if a matching entry
      // follows.
      const picojson::object& fields = entry.get<picojson::object>();
      const auto role = fields.find("role");
      // to_str renders any JSON type as text without throwing, so an odd role is merely passed
      // over. A missing one becomes "null", which cannot equal kRole.
      const std::string roleText = role == fields.end() ? "null" : role->second.to_str();
      if (roleText != kRole) continue;
      const auto tuid = fields.find("tuid");
      // With scope [{"role":"admin"},{"role":"tenant_viewer","tuid":"t1"}] the first entry is
      // skipped and tenantId becomes "t1". A missing tuid yields the text "null", as a JSON null
      // does.
      tenantId = tuid == fields.end() ? "null" : tuid->second.to_str();
      return Common::Error();
    }
    ErrorLine(std::string("Token doesn't contain specified role '") + kRole + "'");
    return Common::Error(COMMON_LINE_TAG, kRoleMissing);
  } catch (const std::exception& e) {
    // The token itself is a credential and stays out of the line.
    ErrorLine(std::string("Unable to parse token") + " Error: " + e.what());
    return Common::Error(COMMON_LINE_TAG, kTokenUnreadable);
  }
}

namespace KAP {

Common::String GetFamilyDashboardUri(const Http::Transport::UniquePtr& transport,
                                     const std::string& registrationServerAddress) {
  const Http::TransportRequest request{"/api/2/applications", {{"Content-Type", "application/json"}}, ""};
  const Http::TransportResult result = transport->Get(request);
  // Comes before parsing: in the reverse order, an error page that is not JSON would raise
  // kBadReply before the status was looked at.
  Http::CheckError(static_cast<long>(result.status), request.path, std::string());
  const std::string base = ExtractApplicationBaseApiFromResponse(result, "backup");
  Common::Uri uri(Common::ToString(registrationServerAddress));
  // Only the path is replaced; the rest of the URI comes from the registration server address.
  uri.SetPath(Common::ToString(base));
  return uri.AsString();
}

std::set<std::string> GetOfferingItemList(const Http::Transport::UniquePtr& transport, const std::string& tenantId) {
  const Http::TransportRequest request{"/api/2/tenants/" + tenantId + "/offering_items?edition=standard", {}, ""};
  const Http::TransportResult result = transport->Get(request);
  Http::CheckError(static_cast<long>(result.status), request.path, std::string());
  const Json::Value document = TransportResponseAsJson(result);
  std::set<std::string> names;
  try {
    if (!document.isMember("items")) {
      ErrorLine("[Platform::KAP] No member 'items' in response: " + document.toStyledString());
      // A reply without "items" is logged and gives an empty set here, whereas the application
      // lookup above treats it as an error.
      return names;
    }
    // The set sorts the names and merges duplicates; an item without a name adds an empty string.
    for (const Json::Value& item : document["items"]) names.insert(item["name"].asString());
  } catch (const std::exception& e) {
    ErrorLine(std::string("[Platform::KAP] Unable to parse JSON: ") + e.what());
    Throw(COMMON_LINE_TAG, kBadReply);
  }
  return names;
}

}  // namespace KAP

}  // namespace Ostro::Platform
