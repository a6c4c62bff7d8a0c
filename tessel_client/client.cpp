/*
 * Serves the client kinds with a token cache, the pick of a retry policy and small helpers for
 * agent records and request headers. GetToken hands out the cached token or, once that nears its
 * expiry, leaves tokenMu_ and calls the derived class's RefreshToken; SetToken replaces the cache
 * under the same mutex.
 */
#include "tessel_client/client.h"

#include "tessel_client/log.h"
#include "tessel_client/settings.h"

namespace tessel {

// Each text must come from new[] or be null, which delete[] ignores, so a partly filled record can
// be freed too.
void FreeUnitEnv(jex_unit_env_t* env) {
  if (!env) return;
  delete[] env->working_directory;
  delete[] env->library_directory;
  delete[] env->log_directory;
  delete[] env->temp_directory;
  delete[] env->config_directory;
  delete env;
}

void FreeHttpProxy(jex_http_proxy_t* proxy) {
  if (!proxy) return;
  delete[] proxy->http;
  delete[] proxy->https;
  delete[] proxy->no_proxy;
  delete proxy;
}

std::string Client::GetToken() {
  {
    std::lock_guard lk(tokenMu_);
    // With 30 s left the cached token is still returned; with 29 s it is refreshed.
    if (token_.expiry >= now_() + std::chrono::seconds(30)) return token_.accessToken;
    Log(kLogDebug, "token has expired, try to refresh...");
  }
  // Outside the lock: the refresh is a request, and SetToken takes the lock again.
  return RefreshToken();
}

void Client::SetToken(const OAuth2Token& token) {
  std::lock_guard lk(tokenMu_);
  token_ = token;
}

RetryPolicy Client::GetRetryPolicy(const JexRequest* request) {
  // A null request or a zero duration selects the global default.
  if (request && request->retryPolicy.durationMs != 0) return request->retryPolicy;
  return GlobalSettings.defaultRetryPolicy;
}

bool Client::IsErrorToThrow(const JexErrorException& e) {
  if (e.HttpStatus() == 401) return false;
  return e.Domain() == "AGENT_CORE";
}

}  // namespace tessel

namespace tessel {

namespace {
bool NoLineStartsWith(const jex_http_request_t* request, const char* prefix) {
  // rfind from position 0 can match only at the start of the line.
  for (const std::string& line : request->request.headers)
    if (line.rfind(prefix, 0) == 0) return false;
  return true;
}
}  // namespace

bool AuthHeaderIsNotSet(const jex_http_request_t* request) { return NoLineStartsWith(request, "Authorization:"); }

bool ExpectHeaderIsNotSet(const jex_http_request_t* request) { return NoLineStartsWith(request, "Expect:"); }

void HttpRequestSetHeader(jex_http_request_t* request, const std::string& name, const std::string& value) {
  request->request.headers.push_back(name + ": " + value);
}

}  // namespace tessel
