#pragma once
// Typed views of three of the agent's YAML files: its configuration, its proxy and the
// machine's registration with its OAuth client. Each view reads its file when it is made.

#include <string>
#include <vector>

namespace tessel {

class TesselConfig {
 public:
  TesselConfig();
  bool verifyTls = true;
  bool verifyHost = true;
  bool verifyPeer = true;
  std::string proxy;

 private:
  void Parse();
};

class HttpProxyConfig {
 public:
  HttpProxyConfig();
  void Store() const;
  std::string proxy;

 private:
  void Parse();
};

class RegConfig {
 public:
  RegConfig();
  // Always in the newest layout: reg.yml version 2 with the OAuth values in oauth.yml.
  void Store() const;
  void Clear();

  bool cloud = false;
  std::string server;
  std::string clusterId;
  std::string tenantId;
  std::vector<std::string> zmqGatewayAddresses;
  std::string zmqGatewayPublicKey;
  std::string agentZmqPublicKey;
  std::string deploymentTag;
  std::string idpAddress;
  std::string idpName;
  std::string oauthClientId;
  std::string oauthClientSecret;
  std::string agentId;

 private:
  void Parse();
};

}  // namespace tessel
