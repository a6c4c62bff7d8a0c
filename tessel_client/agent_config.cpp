/*
 * Loads the agent's settings into plain fields and writes two of the three views back. A
 * constructor parses once; later changes to the fields reach the disk only through Store, which
 * opens the file anew and sets its own keys, so keys it does not know survive. The registration is
 * the involved part: its version number selects where the values are read, while storing moves
 * them all to one layout and splits the OAuth values into a second file.
 */
#include "tessel_client/agent_config.h"

#include "tessel_client/config_parser.h"

namespace tessel {

namespace {

// Version 0 keeps the gateway list under the first path, later versions under the second. Store
// writes only the second.
const char kOldAddresses[] = "registration/zeromqgateway/addresses";
const char kAddresses[] = "registration/metadata/zmq_gateway/addresses";

// Keys of older layouts are removed when present and passed over when not.
void DeleteIfPresent(ConfigParser& p, const std::string& key) {
  // A file already in the newest layout has none of the old keys, so the exception is the normal
  // case on a repeated store; let through, it would end Store before anything is written.
  try {
    p.DeleteValue(key);
  } catch (const ConfigParserException&) {
  }
}

}  // namespace

TesselConfig::TesselConfig() { Parse(); }

void TesselConfig::Parse() {
  ConfigParser p("tessel");
  if (!p) return;
  // The keys say what to skip and the fields what to verify, hence the negation: a missing key
  // reads as false and leaves the check on.
  verifyTls = !p.GetValue("tls/insecure-skip-verify", false);
  verifyHost = !p.GetValue("tls/insecure-skip-verify-host", false);
  verifyPeer = !p.GetValue("tls/insecure-skip-verify-peer", false);
  proxy = p.GetValue("env/http-proxy", "");
}

HttpProxyConfig::HttpProxyConfig() { Parse(); }

void HttpProxyConfig::Parse() {
  ConfigParser p("http-proxy");
  if (!p) return;
  proxy = p.GetValue("http-proxy", "");
}

void HttpProxyConfig::Store() const {
  // The parser is not tested here as it is in Parse, since a file that does not exist yet is no
  // reason to skip the store.
  ConfigParser p("http-proxy");
  p.SetValue("http-proxy", proxy);
  p.Store();
}

RegConfig::RegConfig() { Parse(); }

// Changes only the fields. The files keep the old registration until Store, which then writes
// empty texts and drops all gateway addresses.
void RegConfig::Clear() {
  cloud = false;
  for (std::string* text : {&server, &clusterId, &tenantId, &zmqGatewayPublicKey, &agentZmqPublicKey, &deploymentTag,
                            &idpAddress, &idpName, &oauthClientId, &oauthClientSecret, &agentId})
    text->clear();
  zmqGatewayAddresses.clear();
}

void RegConfig::Parse() {
  ConfigParser p("reg");
  if (!p) return;
  // Files of the oldest layout carry no version, so a missing one counts as 0.
  int version = p.GetValue("version", 0);
  cloud = p.GetValue("registration/iscloud", false);
  server = p.GetValue("registration/server", "");
  clusterId = p.GetValue("registration/clusterid", "");
  tenantId = p.GetValue("registration/tenantid", "");
  zmqGatewayAddresses.clear();
  const std::string addresses = version >= 1 ? kAddresses : kOldAddresses;
  for (int i = 0;; ++i) {
    try {
      // Without a default GetValue throws on a missing item, and that ends the list: with three
      // addresses, [0] to [2] are read and [3] throws. A missing list ends at [0] and stays empty.
      zmqGatewayAddresses.push_back(p.GetValue(addresses + "[" + std::to_string(i) + "]"));
    } catch (const ConfigParserException&) {
      break;
    }
  }
  if (version >= 1) {
    zmqGatewayPublicKey = p.GetValue("registration/metadata/zmq_gateway/public_key", "");
    agentZmqPublicKey = p.GetValue("registration/client_metadata/zmq_agent_public_key", "");
  } else {
    zmqGatewayPublicKey = p.GetValue("registration/zeromqgateway/publickey", "");
    agentZmqPublicKey = p.GetValue("registration/zeromqclient/publickey", "");
  }
  deploymentTag = p.GetValue("registration/deploymenttag", "");
  agentId = p.GetValue("id", "");
  if (version < 2) {
    idpAddress = p.GetValue("oauth/idp/addr", "");
    idpName = p.GetValue("oauth/idp/name", "");
    oauthClientId = p.GetValue("oauth/client/id", "");
    oauthClientSecret = p.GetValue("oauth/client/secret", "");
  } else {
    // No test of the parser is needed: without the file each value falls back to its empty
    // default.
    ConfigParser o("oauth");
    idpAddress = o.GetValue("idp/addr", "");
    idpName = o.GetValue("idp/name", "");
    oauthClientId = o.GetValue("client/id", "");
    oauthClientSecret = o.GetValue("client/secret", "");
  }
}

void RegConfig::Store() const {
  {
    ConfigParser p("reg");
    // Parse chooses its paths by this number, so it must change together with the keys below.
    p.SetValue("version", 2);
    DeleteIfPresent(p, "oauth");
    DeleteIfPresent(p, "registration/zeromqgateway");
    DeleteIfPresent(p, "registration/zeromqclient");
    p.SetValue("registration/iscloud", cloud);
    p.SetValue("registration/server", server);
    p.SetValue("registration/clusterid", clusterId);
    p.SetValue("registration/tenantid", tenantId);
    for (size_t i = 0; i < zmqGatewayAddresses.size(); ++i)
      p.SetValue(std::string(kAddresses) + "[" + std::to_string(i) + "]", zmqGatewayAddresses[i]);
    // Items beyond the list go: left in the file, the next load would read them back as
    // gateways of a registration that no longer has them.
    const std::string beyond = std::string(kAddresses) + "[" + std::to_string(zmqGatewayAddresses.size()) + "]";
    // The index stays fixed because each delete moves the later items down by one. With three
    // items in the file and one in the list, [1] is deleted twice, and the third try throws and
    // ends the loop.
    for (;;) {
      try {
        p.DeleteValue(beyond);
      } catch (const ConfigParserException&) {
        break;
      }
    }
    p.SetValue("registration/metadata/zmq_gateway/public_key", zmqGatewayPublicKey);
    p.SetValue("registration/client_metadata/zmq_agent_public_key", agentZmqPublicKey);
    p.SetValue("registration/deploymenttag", deploymentTag);
    p.SetValue("id", agentId);
    p.Store();
  }
  ConfigParser o("oauth");
  o.SetValue("idp/addr", idpAddress);
  o.SetValue("idp/name", idpName);
  o.SetValue("client/id", oauthClientId);
  o.SetValue("client/secret", oauthClientSecret);
  o.Store();
}

}  // namespace tessel
