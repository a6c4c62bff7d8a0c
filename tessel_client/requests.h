#pragma once
// Every request the library sends to the agent: method, path, header lines and body.

#include <cstdint>
#include <string>

#include "tessel_client/request.h"

extern "C" {

// Registration options; texts are zero-terminated UTF-8 or null.
typedef struct jex_register_info {
  const char* server_address;
  uint32_t kind;  // 0: a cloud server
  const char* zmq_public_key;
  const char* tenant_id;
  const char* cluster_id;
  const char* deployment_tag;
  const char* oauth_client_secret;
  uint8_t clean;
  const char* origin;
} jex_register_info;

typedef struct jex_http_proxy_t {
  const char* http;
  const char* https;
  const char* no_proxy;
} jex_http_proxy_t;

}  // extern "C"

namespace tessel {

// 1: the location, over the socket, without authorization.
JexRequest CreateLocationRequest();
// 2
JexRequest CreateStatusRequest(const std::string& token);
// 3 to 6: client registration over the socket (single sign-on), with HTTP Basic, with a
// caller's token, and with the key-pair proof.
JexRequest CreateSsoClientRequest();
JexRequest CreateBasicClientRequest(const std::string& user, const std::string& password);
JexRequest CreateTokenClientRequest(const std::string& token);
JexRequest CreateKeyPairClientRequest(const std::string& pki_auth_string);
// 7 and 8
JexRequest CreateTokenRequest(const std::string& client_id, const std::string& client_secret, const std::string& scope);
JexRequest CreateGlobalTokenRequest(const std::string& assertion, const std::string& scope);
// 9, 10
JexRequest CreateKeysRequest(const std::string& token);
JexRequest CreateServerIdRequest(const std::string& token);
// 11
JexRequest CreateNotifyReadyRequest(const std::string& host, uint16_t port, const std::string& unit_name,
                                    const std::string& token);
// 12, 13
JexRequest CreateGetRegistrationInfoRequest(const std::string& token);
JexRequest CreateZmqGatewayRequest(const std::string& token);
// 14
JexRequest CreateRegistationRequest(const std::string& token, const std::string& forwarded,
                                    const jex_register_info* info);
JexRequest CreateUserCredentialsRegistrationRequest(const std::string& token, const std::string& user,
                                                    const std::string& password, const std::string& one_time_code,
                                                    const jex_register_info* info);
JexRequest CreateRefreshTokenRegistrationRequest(const std::string& token, const std::string& refresh_token,
                                                 const std::string& client_id, const std::string& user_id,
                                                 const std::string& server_url, const jex_register_info* info);
// 15
JexRequest CreateUnregisterRequest(const std::string& token, const std::string& forwarded, bool force);
JexRequest CreateUnregisterUserCredentialsRequest(const std::string& token, const std::string& user,
                                                  const std::string& password, const std::string& one_time_code,
                                                  bool force);
// 16, 17
JexRequest CreateEnvRequest();
JexRequest CreateUnitEnvRequest(const std::string& unit_name);
// 18
JexRequest CreatePostProxyRequest(const std::string& token, const jex_http_proxy_t* proxy);

std::string RegistrationJson(const jex_register_info* info);
std::string ProxyJson(const jex_http_proxy_t* proxy);
std::string Base64Encode(const std::string& bytes);
// Form-value and path-segment escaping: characters that would change how the agent splits the
// form or the path are percent-encoded; letters, digits and the harmless marks stay as they are.
std::string FormEscape(const std::string& value);
std::string PathSegmentEscape(const std::string& segment);

}  // namespace tessel
