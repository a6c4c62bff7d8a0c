#pragma once
// The base of the library's client kinds: the cached access token with its early expiry, the
// choice of a request's retry policy, the registry of retry pauses, and the operations the
// flat interface reaches every kind through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tessel_client/cancellable_wait.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/replies.h"
#include "tessel_client/request.h"
#include "tessel_client/requests.h"
#include "tessel_client/retry_policy.h"
#include "tessel_client/token.h"

extern "C" {

typedef struct jex_keypair_t jex_keypair_t;

// A generic request to the agent, built by the host.
typedef struct jex_http_request_t {
  tessel::JexRequest request;
} jex_http_request_t;

typedef struct jex_http_response_t {
  tessel::JexResponse response;
} jex_http_response_t;

// The agent's folders for one unit; every text is owned by the record.
typedef struct jex_unit_env_t {
  char* working_directory;
  char* library_directory;
  char* log_directory;
  char* temp_directory;
  char* config_directory;
} jex_unit_env_t;

}  // extern "C"

namespace tessel {

void FreeUnitEnv(jex_unit_env_t* env);
// For records the library made: each text is its own allocation.
void FreeHttpProxy(jex_http_proxy_t* proxy);

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Client() = default;

  virtual void ConnectSSO() = 0;
  virtual void ConnectBasic(const std::string& user, const std::string& password) = 0;
  virtual void ConnectToken(const std::string& token) = 0;
  virtual void ConnectOAuth2(const std::string& client_id, const std::string& client_secret) = 0;
  virtual void ConnectKeyPair(const jex_keypair_t* pair) = 0;
  virtual void Reconnect() = 0;
  virtual void GetAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) = 0;
  virtual void GetGlobalAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) = 0;
  virtual void GetOAuthId(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void GetOAuthSecret(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void VerifyAuthToken(const char* token, uint64_t length, ScopeCallback callback, void* user) = 0;
  virtual void Ping() = 0;
  virtual void NotifyReady(const std::string& location, uint16_t port) = 0;
  virtual void GetServerLocation(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void GetServerId(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void RegisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                       const jex_register_info* info) = 0;
  virtual void RegisterToken(const char* token, const jex_register_info* info) = 0;
  virtual void RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                                    const char* server_url, const jex_register_info* info) = 0;
  virtual void RefreshRegistration() = 0;
  virtual bool IsRegistered() = 0;
  virtual bool RegistrationIsCloud() = 0;
  virtual void RegistrationGetServerAddress(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void RegistrationGetClusterId(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void RegistrationGetTenantId(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void RegistrationGetTenantUUID(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void RegistrationGetZmqGatewayAddress(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void RegistrationGetZmqGatewayPublicKey(char* buffer, uint64_t size, uint64_t* needed) = 0;
  virtual void UnregisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                         bool force) = 0;
  virtual void UnregisterToken(const char* token, bool force) = 0;
  virtual void Unregister(bool force) = 0;
  virtual void HttpRoundtrip(const jex_http_request_t* request, jex_http_response_t** response,
                             uint8_t throw_agent_errors) = 0;
  virtual void AbortAll() = 0;
  virtual jex_unit_env_t* GetUnitEnv(const char* unit) = 0;
  virtual jex_http_proxy_t* GetProxyConfig() = 0;
  virtual void SetProxyConfig(const jex_http_proxy_t* proxy) = 0;
  virtual UpstreamStatus GetUpstreamStatus() = 0;
  virtual std::string RefreshToken() = 0;
  virtual void WithRetries(const std::function<void()>& operation, const RetryPolicy* policy) = 0;

  // The cached access token while it has 30 s or more to live; else a fresh one.
  std::string GetToken();
  void SetToken(const OAuth2Token& token);
  // The request's own policy when it has a budget, else the library default.
  static RetryPolicy GetRetryPolicy(const JexRequest* request);
  // True for the agent's own failures other than 401.
  static bool IsErrorToThrow(const JexErrorException& e);

  // The steady clock the token expiry is judged by; tests move it.
  void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 protected:
  CancellableWaitingRegistry& Pauses() { return pauses_; }

 private:
  std::mutex tokenMu_;
  OAuth2Token token_;
  CancellableWaitingRegistry pauses_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

}  // namespace tessel

// The flat interface's handle: the client it owns, null once it is empty.
extern "C" struct jex_client_t { std::unique_ptr<tessel::Client> client; };

namespace tessel {

// True when no header line begins with "Authorization:" (exact case).
bool AuthHeaderIsNotSet(const jex_http_request_t* request);
bool ExpectHeaderIsNotSet(const jex_http_request_t* request);
// Appends "name: value"; nothing is replaced.
void HttpRequestSetHeader(jex_http_request_t* request, const std::string& name, const std::string& value);

}  // namespace tessel
