#pragma once
// The client of the local agent: its five ways of signing in, the access token's life cycle,
// reconnection after connection errors, request execution with retries, the generic round
// trip and the agent API operations.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tessel_client/client.h"
#include "tessel_client/connection.h"

namespace tessel {

class JexClient : public Client {
 public:
  enum Mode : uint32_t { kNotConnected = 0, kSso, kBasic, kToken, kOAuth2, kKeyPair };

  struct OAuthData {
    std::string clientId;
    std::string clientSecret;
  };

  explicit JexClient(std::shared_ptr<JexConnection> connection);
  ~JexClient() override;

  void ConnectSSO() override;
  void ConnectBasic(const std::string& user, const std::string& password) override;
  void ConnectToken(const std::string& token) override;
  void ConnectOAuth2(const std::string& client_id, const std::string& client_secret) override;
  void ConnectKeyPair(const jex_keypair_t* pair) override;
  void Reconnect() override;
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
  void RefreshRegistration() override;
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
  jex_unit_env_t* GetUnitEnv(const char* unit) override;
  jex_http_proxy_t* GetProxyConfig() override;
  void SetProxyConfig(const jex_http_proxy_t* proxy) override;
  UpstreamStatus GetUpstreamStatus() override;
  std::string RefreshToken() override;
  void WithRetries(const std::function<void()>& operation, const RetryPolicy* policy) override;

  std::string RefreshToken(const OAuthData& data, const std::string& scope);
  std::string PerformWithRetries(const JexRequest& request);
  std::function<void()> WithReconnect(const std::function<void()>& operation);
  void ParseClientAndSecret(const std::string& reply);
  uint32_t ConnectedMode() const;

 private:
  struct ConnectionInfo {
    uint32_t mode = kNotConnected;
    std::string basicUser, basicPassword;
    std::string oauthId, oauthSecret;
    std::string token;
    jex_keypair_t* keyPair = nullptr;
  };

  OAuthData Credentials() const;
  // One attempt per call: a fresh bearer token, the built request, the body kept.
  std::string Call(const std::function<JexRequest(const std::string& token)>& build);
  std::string CallAnonymous(const JexRequest& request);
  RegistrationInfo Registration();
  void Register(const std::function<JexRequest(const std::string& token)>& build, bool refresh);

  std::shared_ptr<JexConnection> connection_;
  mutable std::mutex credentialsMu_;
  OAuthData credentials_;
  mutable std::mutex infoMu_;
  ConnectionInfo info_;
  std::atomic<bool> reconnecting_{false};
};

// Learns the agent's location within the default retry budget, then makes the client.
std::unique_ptr<Client> CreateJexClient();
// Ends what every CreateJexClient running in the process waits for: its status transfer stops
// and its retry pause ends, and the call fails with code 12. Safe from any thread; never waits.
void AbortClientsBeingMade();

}  // namespace tessel
