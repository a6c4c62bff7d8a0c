/*
 * Declares the request and result records of a registration, the functions that convert them to
 * and from JSON, and the client class that joins them with HTTP calls and stored settings. A
 * request record is filled and serialized, the reply is parsed into a result, and the class copies
 * that into its persistent configuration once the server has confirmed it. Credentials kept there
 * later buy the tokens for ordinary requests.
 */
#pragma once
// The client used when the process runs without the local agent: it asks the cloud's identity
// service for tokens and its agent-manager service for the registration itself, and keeps the
// registration in the agent's own files so that they read as if the agent had made it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel_client/agent_config.h"
#include "tessel_client/client.h"
#include "tessel_client/curl.h"

namespace tessel {

// Code 8 with its own text naming the operation.
class NotImplementedException : public JexErrorException {
 public:
  explicit NotImplementedException(const std::string& operation);
  // Overrides the base text, which is left empty. The pointer refers to text_ and is valid only
  // while the exception object lives.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Input of SerializeRegistrationRequest. Empty cluster id, tenant id, deployment tag, public key
// and client secret are omitted from the JSON, so leaving them unset is the way to say nothing
// about them.
struct AgentRegistrationRequest {
  struct Unit {
    // The order matters, because units are built by aggregate initialization: {"x", "0.0.0", "1"}
    // means release "0.0.0" and build "1".
    std::string name, release, build;
  };
  std::string agentId;
  std::string clusterId;
  std::string hostName;
  // RegisterLocked doesn't assign the release, the build or the platform fields, so these defaults
  // are what it sends.
  std::string release = "1.0.1";
  std::string build = "1";
  std::vector<Unit> units;
  std::string tenantId;
  std::string platformFamily = "MACOSX";
  std::string platformArch = "X64";
  std::string platformName = "darwin";
  std::string deploymentTag;
  std::string agentZmqPublicKey;
  std::string oauthClientSecret;
};

// Output of ParseRegistrationResponse. It serves as a staging area: nothing in it reaches the
// stored configuration until the confirming request has succeeded.
struct AgentRegistrationResult {
  std::string oauthClientId;
  std::string oauthClientSecret;
  std::string tenantId;
  std::string tenantUUID;
  // Needed only for the address of the confirming PUT; it isn't copied into the stored
  // configuration.
  std::string registrationId;
  // May be empty after parsing, and the registering code then puts the server's own address here.
  std::string idpAddress;
  std::string idpName;
  std::vector<std::string> zmqGatewayAddresses;
  std::string zmqGatewayPublicKey;
};

// Compact JSON, members in ascending byte order of their keys.
std::string SerializeRegistrationRequest(const AgentRegistrationRequest& request);
// Code 4 with a message that quotes the body with its secrets masked.
void ParseRegistrationResponse(const std::string& body, AgentRegistrationResult& result);
// The token reply: "token_type", "access_token" and an integer "expires_in".
OAuth2Token ParseAuthorizationResponse(const std::string& body);
// "https://" in front of an address without a scheme; one trailing "/" dropped.
std::string SanitizeUrl(const std::string& text);
// A random version-4 UUID in lower-case hexadecimal, from the kernel's random source.
std::string NewAgentId();

// Private inheritance makes the settings of TesselConfig usable inside the class without letting
// callers treat the client as a configuration object.
class JexClientDirect : public Client, private TesselConfig {
 public:
  JexClientDirect();
  ~JexClientDirect() override;

  // The Connect methods and Reconnect have nothing to set up, because each request is sent through
  // curl_ directly. They return normally, so code written for any Client can call them.
  void ConnectSSO() override {}
  void ConnectBasic(const std::string&, const std::string&) override {}
  void ConnectToken(const std::string&) override {}
  void ConnectOAuth2(const std::string&, const std::string&) override {}
  void ConnectKeyPair(const jex_keypair_t*) override {}
  void Reconnect() override {}
  void GetAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) override;
  void GetGlobalAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) override;
  void GetOAuthId(char* buffer, uint64_t size, uint64_t* needed) override;
  void GetOAuthSecret(char* buffer, uint64_t size, uint64_t* needed) override;
  void VerifyAuthToken(const char* token, uint64_t length, ScopeCallback callback, void* user) override;
  void Ping() override;
  void NotifyReady(const std::string& location, uint16_t port) override;
  void GetServerLocation(char* buffer, uint64_t size, uint64_t* needed) override;
  void GetServerId(char* buffer, uint64_t size, uint64_t* needed) override;
  void RegisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                               const jex_register_info* info) override;
  void RegisterToken(const char* token, const jex_register_info* info) override;
  void RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                            const char* server_url, const jex_register_info* info) override;
  void RefreshRegistration() override {}
  bool IsRegistered() override;
  bool RegistrationIsCloud() override;
  void RegistrationGetServerAddress(char* buffer, uint64_t size, uint64_t* needed) override;
  void RegistrationGetClusterId(char* buffer, uint64_t size, uint64_t* needed) override;
  void RegistrationGetTenantId(char* buffer, uint64_t size, uint64_t* needed) override;
  void RegistrationGetTenantUUID(char* buffer, uint64_t size, uint64_t* needed) override;
  void RegistrationGetZmqGatewayAddress(char* buffer, uint64_t size, uint64_t* needed) override;
  void RegistrationGetZmqGatewayPublicKey(char* buffer, uint64_t size, uint64_t* needed) override;
  void UnregisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                 bool force) override;
  void UnregisterToken(const char* token, bool force) override;
  void Unregister(bool force) override;
  void HttpRoundtrip(const jex_http_request_t* request, jex_http_response_t** response,
                     uint8_t throw_agent_errors) override;
  void AbortAll() override;
  // Null for every unit name, so callers must be ready for it.
  jex_unit_env_t* GetUnitEnv(const char*) override { return nullptr; }
  jex_http_proxy_t* GetProxyConfig() override;
  void SetProxyConfig(const jex_http_proxy_t* proxy) override;
  UpstreamStatus GetUpstreamStatus() override;
  std::string RefreshToken() override;
  void WithRetries(const std::function<void()>& operation, const RetryPolicy* policy) override;

  // The two Authorize methods only fetch a token and return it. They don't store it, so the caller
  // decides whether it becomes the current one through SetToken.
  OAuth2Token AuthorizeBySecret(const std::string& address, const std::string& id, const std::string& secret,
                                const std::string& scope);
  OAuth2Token AuthorizeByPassword(const std::string& address, bool cloud, const std::string& login,
                                  const std::string& password, const char* totp, const char* origin);
  JexResponse SendRequest(const std::string& server, const jex_http_request_t& request);

 private:
  void Register(const char* server, bool cloud, const char* login, const char* password, const char* totp,
                const char* token, const jex_register_info* info);
  // Must be called with mu_ held, as Register does. The server is taken by value because the
  // account lookup and the default port rewrite it.
  void RegisterLocked(std::string server, bool cloud, const char* login, const char* password, const char* totp,
                      const char* token, const jex_register_info* info);
  void Unregister(const char* login, const char* password, const char* totp, const char* token);
  void LogDbg(const std::string& name, const std::string& text) const;
  void CopyOut(const std::string RegConfig::*field, char* buffer, uint64_t size, uint64_t* needed);

  // The registration as last committed. It is replaced as a whole or cleared, never updated field
  // by field during an exchange.
  RegConfig reg_;
  HttpProxyConfig proxy_;
  // Kept beside reg_ and not inside it, so reg_.Store doesn't write it; registering and
  // unregistering have to reset it separately.
  std::string tenantUUID_;
  Curl curl_;
  // Guards reg_, tenantUUID_ and proxy_ once construction is done. Registering and unregistering
  // hold it across their network calls, while token and request methods only copy what they need
  // and release it first.
  std::mutex mu_;
};

std::unique_ptr<Client> AllocClientDirect();

}  // namespace tessel
