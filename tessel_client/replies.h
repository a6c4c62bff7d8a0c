#pragma once
// The JSON bodies of the agent's successful replies, and base64url.

#include <chrono>
#include <string>

#include "tessel_client/json.h"

namespace tessel {

struct UpstreamStatus {
  bool online = false;
  bool connected = false;
};

struct RegistrationInfo {
  bool cloud = false;
  std::string server;
  std::string tenantId;
  std::string tenantUUID;
  std::string clusterId;
};

struct ZmqGateway {
  std::string address;
  std::string publicKey;
};

struct UnitEnv {
  std::string workingDirectory;
  std::string libraryDirectory;
  std::string logDirectory;
  std::string tempDirectory;
  std::string configDirectory;
};

struct ProxyConfig {
  std::string http;
  std::string https;
  std::string noProxy;
};

struct OAuth2Token {
  std::string type;
  std::string accessToken;
  std::chrono::steady_clock::time_point expiry;
  // The value of an Authorization line: the type, one blank, the token.
  std::string ToAuthorizationHeader() const { return type + " " + accessToken; }
};

struct ClientCredentials {
  std::string clientId;
  std::string clientSecret;
};

// The parsed value of a body that must be one JSON object; code 4 otherwise.
picojson::value parseJSON(const std::string& text);
std::string ParseLocation(const std::string& text);
UpstreamStatus ParseStatus(const std::string& text);
std::string ParseServerId(const std::string& text);
RegistrationInfo ParseRegistration(const std::string& text);
ZmqGateway ParseZmqGateway(const std::string& text);
UnitEnv ParseEnv(const std::string& text);
ProxyConfig ParseProxy(const std::string& text);
// Never quotes the reply in a log line or an error: it carries the token.
OAuth2Token ParseToken(const std::string& text);
// The /idp/clients reply; like the token reply, never quoted.
ClientCredentials ParseClientCredentials(const std::string& text);
// "tempDirectory" of the environment reply.
std::string GetTempPath(const std::string& text);

std::string FixPadding(const std::string& text);
// Throws std::runtime_error (an internal error) on padding marks, foreign characters or a
// length that leaves a remainder of one.
std::string Base64UrlDecode(const std::string& text);

}  // namespace tessel
