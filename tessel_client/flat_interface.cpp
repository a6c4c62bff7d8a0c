// The bodies behind the flat functions: argument checks first, then the work inside
// HandleErrors, and a last barrier so that not even a foreign exception crosses into C.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex.h"
#include "tessel_client/jex_client.h"
#include "tessel_client/jex_client_direct.h"
#include "tessel_client/log.h"
#include "tessel_client/settings.h"

namespace tessel {

namespace {

// Tells apart the two ways a handle can be unusable: a null pointer gives kNullPointer, a handle
// that holds no client gives kInvalidArgument. Returns null when the handle can be used; otherwise
// the record goes straight to the C caller, who frees it.
jex_error_t* CheckHandle(jex_client_t* handle) {
  if (!handle) return MakeSimpleError(kNullPointer);
  if (!handle->client) return MakeSimpleError(kInvalidArgument);
  return nullptr;
}

// TES_SERVERLESS is read afresh for each connection and counts as a number: "1" selects the direct
// client, while unset, "0" or a word such as "yes", which atol turns into 0, select the agent.
std::unique_ptr<Client> CreateClient() {
  const char* serverless = std::getenv("TES_SERVERLESS");
  // Without the local agent the client speaks to the cloud itself.
  if (serverless && std::atol(serverless) != 0) return AllocClientDirect();
  return CreateJexClient();
}

}  // namespace

}  // namespace tessel

using namespace tessel;

extern "C" jex_error_t* jex_set_log_function(jex_log_function function, void* user) {
  // The user pointer first: a line logged in between must not reach the new function with
  // the old pointer.
  GlobalSettings.logFunction = nullptr;
  // A line logged between these two stores finds no function set, so the old function is not
  // paired with the new pointer either. A null function simply leaves the log switched off.
  GlobalSettings.logUser = user;
  GlobalSettings.logFunction = function;
  return nullptr;
}

// Accepts 0 to 3, where 3 is debug. A higher value is refused before anything is stored, so the
// level in force stays as it was.
extern "C" jex_error_t* jex_set_log_level(uint32_t level) {
  if (level > 3) return MakeSimpleError(kInvalidArgument);
  GlobalSettings.logLevel = static_cast<int>(level);
#if LIBCURL_VERSION_NUM >= 0x080300
  // The transfer library's TCP tracing follows the debug level where the library has it.
  (void)curl_global_trace(level == 3 ? "+tcp" : "-tcp");
#endif
  return nullptr;
}

// On success the caller owns the handle and gives it back through jex_client_destroy.
extern "C" jex_error_t* jex_connect_sso(jex_client_t** out) {
  if (!out) return MakeSimpleError(kNullPointer);
  return HandleAllErrors([out] {
    Log(kLogInfo, "trying to connect using Single Sign On authorization");
    auto handle = std::make_unique<jex_client_t>();
    // The unique_ptr keeps the handle until the sign-in has succeeded. If making the client or
    // ConnectSSO throws, the handle is destroyed on the way out and *out keeps its old value.
    handle->client = CreateClient();
    handle->client->ConnectSSO();
    *out = handle.release();
    Log(kLogInfo, "connection succeeded");
  });
}

extern "C" jex_error_t* jex_keypair_free(jex_keypair_t* pair) {
  if (!pair) return MakeSimpleError(kNullPointer);
  return HandleAllErrors([pair] { DeleteKeyPair(pair); });
}

// A handle without a client is accepted here, unlike in the calls below, because deleting needs
// nothing but the handle itself.
extern "C" jex_error_t* jex_client_destroy(jex_client_t* handle) {
  if (!handle) return MakeSimpleError(kNullPointer);
  return HandleAllErrors([handle] { delete handle; });
}

// A null buffer is refused before the client is asked, so it cannot be used to query the size; a
// caller passes a real buffer and reads needed when it proves too small. The scope is not checked
// here and reaches the client as given.
extern "C" jex_error_t* jex_client_get_global_auth_token(jex_client_t* handle, const char* scope, char* buffer,
                                                         uint64_t size, uint64_t* needed) {
  if (!handle || !buffer || !needed) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { handle->client->GetGlobalAuthToken(buffer, scope, size, needed); });
}

// The answer is stored as exactly 1 or 0 for C callers. When the client throws, *registered is not
// written, so it means something only if the result is null.
extern "C" jex_error_t* jex_client_get_is_registered(jex_client_t* handle, uint8_t* registered) {
  if (!handle || !registered) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { *registered = handle->client->IsRegistered() ? 1 : 0; });
}

// Follows the same text protocol as the token call: buffer, size and needed go to the client,
// which fills them in.
extern "C" jex_error_t* jex_client_registration_get_server_address(jex_client_t* handle, char* buffer, uint64_t size,
                                                                   uint64_t* needed) {
  if (!handle || !buffer || !needed) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { handle->client->RegistrationGetServerAddress(buffer, size, needed); });
}

extern "C" jex_error_t* jex_client_get_server_id(jex_client_t* handle, char* buffer, uint64_t size, uint64_t* needed) {
  if (!handle || !buffer || !needed) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { handle->client->GetServerId(buffer, size, needed); });
}

// Only handle and info are required at this level; login, password and one_time_code are handed to
// the client unchanged, null included.
extern "C" jex_error_t* jex_client_register_user_credentials(jex_client_t* handle, const char* login,
                                                             const char* password, const char* one_time_code,
                                                             const jex_register_info* info) {
  if (!handle || !info) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { handle->client->RegisterUserCredentials(login, password, one_time_code, info); });
}

extern "C" jex_error_t* jex_client_register_token(jex_client_t* handle, const char* token,
                                                  const jex_register_info* info) {
  if (!handle || !info) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { handle->client->RegisterToken(token, info); });
}

// Any non-zero force counts as true, so 2 works like 1.
extern "C" jex_error_t* jex_client_unregister_user_credentials(jex_client_t* handle, const char* login,
                                                               const char* password, const char* one_time_code,
                                                               uint8_t force) {
  if (!handle) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors(
      [=] { handle->client->UnregisterUserCredentials(login, password, one_time_code, force != 0); });
}

extern "C" jex_error_t* jex_client_unregister_token(jex_client_t* handle, const char* token, uint8_t force) {
  if (!handle) return MakeSimpleError(kNullPointer);
  if (jex_error_t* e = CheckHandle(handle)) return e;
  return HandleAllErrors([=] { handle->client->UnregisterToken(token, force != 0); });
}

// On success the caller owns the request and releases it with jex_http_request_free. On failure
// *out is left alone.
extern "C" jex_error_t* jex_http_request_alloc(const char* method, const char* path, const void* body, size_t length,
                                               jex_http_request_t** out) {
  if (!method || !path || !out) return MakeSimpleError(kNullPointer);
  try {
    auto request = std::make_unique<jex_http_request_t>();
    request->request.method = method;
    request->request.path = path;
    // The bytes are copied with their explicit length, so the body may contain zeros and the
    // caller's buffer is not needed afterwards. With length 0 the body pointer is not touched and
    // may be null.
    if (length > 0) request->request.body.assign(static_cast<const char*>(body), length);
    *out = request.release();
    return nullptr;
  } catch (const std::exception& e) {
    Log(kLogError, std::string("unable to create a http request: ") + e.what());
    // Every std::exception ends as kInvalidArgument with its own text here, whereas
    // HandleAllErrors has a separate code for std::bad_alloc.
    return MakeError(kInvalidArgument, e.what());
  }
}

extern "C" jex_error_t* jex_http_request_free(jex_http_request_t* request) {
  if (!request) return MakeSimpleError(kNullPointer);
  delete request;
  return nullptr;
}

extern "C" jex_error_t* jex_client_http_roundtrip(const jex_client_t* handle, const jex_http_request_t* request,
                                                  jex_http_response_t** out) {
  if (!handle || !request || !out) return MakeSimpleError(kNullPointer);
  // The handle is const here and CheckHandle takes a non-const one, so its two checks are written
  // out with the same codes.
  if (!handle->client) return MakeSimpleError(kInvalidArgument);
  return HandleAllErrors([=] { handle->client->HttpRoundtrip(request, out, 0); });
}

// Ends the life of the response, and with it the body bytes that jex_http_response_get_body showed
// to a callback.
extern "C" jex_error_t* jex_http_response_free(jex_http_response_t* response) {
  if (!response) return MakeSimpleError(kNullPointer);
  delete response;
  return nullptr;
}

extern "C" jex_error_t* jex_http_response_get_status_code(const jex_http_response_t* response, unsigned* out) {
  if (!response || !out) return MakeSimpleError(kNullPointer);
  *out = response->response.status;
  return nullptr;
}

// The callback receives a pointer into the response itself, not a copy, so it must copy what it
// wants to keep beyond jex_http_response_free. It is called once, even for an empty body, then
// with size 0.
extern "C" jex_error_t* jex_http_response_get_body(const jex_http_response_t* response, jex_http_body_callback callback,
                                                   void* user) {
  if (!response) return MakeSimpleError(kNullPointer);
  const std::string& body = response->response.body;
  // The callback is the host's: what it throws stays on this side.
  return HandleAllErrors([&] { callback(body.data(), body.size(), user); });
}
