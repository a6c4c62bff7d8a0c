#pragma once
// The flat interface of the agent client library. Every function but jex_error_free returns
// null on success or a new error record the caller frees with jex_error_free; no exception
// ever leaves these functions.

#include <stddef.h>
#include <stdint.h>

#include "tessel_client/jex_error.h"
#include "tessel_client/key_pair.h"
#include "tessel_client/requests.h"

extern "C" {

typedef struct jex_client_t jex_client_t;

typedef enum jex_log_level {
  JEX_LOG_ERROR = 0,
  JEX_LOG_WARNING = 1,
  JEX_LOG_INFO = 2,
  JEX_LOG_DEBUG = 3,
} jex_log_level;

typedef void (*jex_log_function)(const char* line, void* user);

// A null function sends the lines to standard output.
jex_error_t* jex_set_log_function(jex_log_function function, void* user);
// 0 to 3; above gives code 6 and keeps the level.
jex_error_t* jex_set_log_level(uint32_t level);
jex_error_t* jex_connect_sso(jex_client_t** client);
jex_error_t* jex_client_destroy(jex_client_t* client);
// Text results: *needed always gets the length plus one once the text is known; a smaller
// buffer gives code 11 and is left as it was.
jex_error_t* jex_client_get_global_auth_token(jex_client_t* client, const char* scope, char* buffer, uint64_t size,
                                              uint64_t* needed);
jex_error_t* jex_client_get_is_registered(jex_client_t* client, uint8_t* registered);
jex_error_t* jex_client_registration_get_server_address(jex_client_t* client, char* buffer, uint64_t size,
                                                        uint64_t* needed);
jex_error_t* jex_client_get_server_id(jex_client_t* client, char* buffer, uint64_t size, uint64_t* needed);
// Registration of this machine; `info` names the server and what the registration carries.
jex_error_t* jex_client_register_user_credentials(jex_client_t* client, const char* login, const char* password,
                                                  const char* one_time_code, const jex_register_info* info);
jex_error_t* jex_client_register_token(jex_client_t* client, const char* token, const jex_register_info* info);
jex_error_t* jex_client_unregister_user_credentials(jex_client_t* client, const char* login, const char* password,
                                                    const char* one_time_code, uint8_t force);
jex_error_t* jex_client_unregister_token(jex_client_t* client, const char* token, uint8_t force);

// Generic requests to the agent: the host builds the request (method, path, body; every other
// field empty), the round trip adds the bearer token and retries within the client's budget,
// and HTTP failure statuses come back as responses. The body may be null only with length 0.
typedef struct jex_http_request_t jex_http_request_t;
typedef struct jex_http_response_t jex_http_response_t;
typedef void (*jex_http_body_callback)(const void* data, size_t length, void* user);

jex_error_t* jex_http_request_alloc(const char* method, const char* path, const void* body, size_t length,
                                    jex_http_request_t** out);
jex_error_t* jex_http_request_free(jex_http_request_t* request);
jex_error_t* jex_client_http_roundtrip(const jex_client_t* client, const jex_http_request_t* request,
                                       jex_http_response_t** out);
jex_error_t* jex_http_response_free(jex_http_response_t* response);
jex_error_t* jex_http_response_get_status_code(const jex_http_response_t* response, unsigned* out);
// Calls the callback exactly once with the whole body, also when it is empty.
jex_error_t* jex_http_response_get_body(const jex_http_response_t* response, jex_http_body_callback callback,
                                        void* user);

}  // extern "C"
