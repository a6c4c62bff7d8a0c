/*
 * Carries requests to the agent over libcurl, on handles borrowed from a pool. Perform checks the
 * reply of PerformNoAnalyze, which lends a handle to CurlRoundTrip and gives it back on success
 * and failure alike; CurlRoundTrip sets every option afresh, follows permitted redirects and turns
 * curl failures into JexErrorException. The constructor asks the agent over the Unix socket for
 * the location that later requests are sent to, and RefreshLocation asks again. An abort reaches
 * running transfers through the pool, which the progress callback polls.
 */
#include "tessel_client/connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "tessel_client/curl.h"
#include "tessel_client/error_codes.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/log.h"
#include "tessel_client/replies.h"
#include "tessel_client/settings.h"

namespace tessel {

namespace {

// Environment switches read as the agent's tools read them: set at all, or a decimal number.
bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }
// Text that is not a number reads as 0, so "1" switches on while "0" and "yes" do not.
bool EnvNumberOn(const char* name) {
  const char* v = std::getenv(name);
  return v && std::atol(v) != 0;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Append(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so it goes to a
    // separate variable and the destructor can still free what was built.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

struct UrlParts {
  CURLU* u = curl_url();
  ~UrlParts() { curl_url_cleanup(u); }
};

// The host in lower case, so that hosts differing only in case compare equal; empty when the URL
// cannot be parsed, which the redirect check counts as no match.
std::string HostOf(const std::string& url) {
  UrlParts p;
  char* host = nullptr;
  if (!p.u || curl_url_set(p.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(p.u, CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return {};
  std::string out = host;
  curl_free(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hands libcurl the front of the body and erases it, so the string always holds what is still to
// be sent. With 100000 bytes and room for 65536 the calls return 65536, then 34464, then 0, which
// marks the end.
size_t ReadCallback(char* dest, size_t size, size_t count, void* user) {
  auto* buffer = static_cast<std::string*>(user);
  if (!buffer || buffer->empty()) return 0;
  size_t n = std::min(size * count, buffer->size());
  std::memcpy(dest, buffer->data(), n);
  buffer->erase(0, n);
  return n;
}

int DebugCallback(CURL* handle, curl_infotype kind, char* text, size_t length, void*) {
  // Only libcurl's own remarks are logged; the header and data kinds are dropped.
  if (kind != CURLINFO_TEXT || length == 0) return 0;
  std::string line(text, length);
  if (line.back() == '\n') line.pop_back();
  if (line.empty()) return 0;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(handle));
  Log(kLogDebug, line + " (curl handle " + address + ")");
  return 0;
}

struct ProgressData {
  const JexRequest* request;
  CurlHandlesPool* pool;
};

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which becomes kAborted. The
// pool's abort is checked first, so it works for requests without a progress callback as well.
int ProgressFunction(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
  auto* data = static_cast<ProgressData*>(user);
  if (data->pool->AbortPending()) return 1;
  if (!data->request->progress) return 0;
  uint8_t abort = 0;
  data->request->progress(dl_total, dl_now, ul_total, ul_now, &abort, data->request->progressUser);
  return abort ? 1 : 0;
}

// libcurl calls the function only once NOPROGRESS is 0. It keeps the bare pointer, so data must
// outlive the transfer.
void SetProgressCallback(CURL* h, ProgressData* data) {
  Curl::CheckResult(curl_easy_setopt(h, CURLOPT_XFERINFODATA, data),
                    "SetProgressCallback::setopt::CURLOPT_XFERINFODATA");
  Curl::CheckResult(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressFunction),
                    "SetProgressCallback::setopt::CURLOPT_XFERINFOFUNCTION");
  Curl::CheckResult(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L), "SetProgressCallback::setopt::CURLOPT_NOPROGRESS");
}

// Timeouts and failed connects fall under the default. kSendRewindFailed goes no further than
// PerformNoAnalyze, which uses it to drop the handle and then reports kConnectionError.
uint32_t CodeOfCurlResult(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kProtocolError;
    case CURLE_ABORTED_BY_CALLBACK:
      return kAborted;
    case CURLE_SEND_FAIL_REWIND:
      return kSendRewindFailed;
    default:
      return kConnectionError;
  }
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// As many hops as libcurl follows by default before it gives up.
constexpr int kMaxRedirects = 30;

// The pools of the connections whose construction is fetching the location.
std::mutex beingMadeMu;
std::set<CurlHandlesPool*> beingMade;

// Lists a pool for the length of a scope. While a connection's constructor runs, no caller holds
// the object yet, so this list is the way to abort its first request.
struct BeingMade {
  CurlHandlesPool* pool;
  explicit BeingMade(CurlHandlesPool* p) : pool(p) {
    std::lock_guard lk(beingMadeMu);
    beingMade.insert(pool);
  }
  ~BeingMade() {
    std::lock_guard lk(beingMadeMu);
    beingMade.erase(pool);
  }
  BeingMade(const BeingMade&) = delete;
  BeingMade& operator=(const BeingMade&) = delete;
};

}  // namespace

void AbortConnectionsBeingMade() {
  // Held through the loop: a constructor must take this lock to leave the list, so no listed pool
  // can be destroyed meanwhile.
  std::lock_guard lk(beingMadeMu);
  for (CurlHandlesPool* pool : beingMade) pool->AbortRunningRequests();
}

std::string GetDefaultSocketPath() { return ConcatPath(GetHomePath(), "/var/run/tessel/tessel.sock"); }

std::string CombineUrlParts(const std::string& base, const std::string& part) {
  if (base.empty()) return part;
  if (part.empty()) return base;
  bool baseSlash = base.back() == '/';
  bool partSlash = part.front() == '/';
  if (baseSlash && partSlash) return base + part.substr(1);
  if (baseSlash || partSlash) return base + part;
  return base + "/" + part;
}

// Matches in exact case. The methods without an option of their own give CURLOPT_CUSTOMREQUEST,
// which takes the method's name as its value, while the others take 1.
CURLoption StrToMethod(const std::string& method) {
  if (method == "GET") return CURLOPT_HTTPGET;
  if (method == "POST") return CURLOPT_POST;
  if (method == "HEAD") return CURLOPT_NOBODY;
  if (method == "PUT" || method == "DELETE" || method == "PATCH") return CURLOPT_CUSTOMREQUEST;
  throw JexErrorException(kInvalidArgument, "");
}

std::string JexConnection::Perform(const JexRequest& request) {
  JexResponse reply = PerformNoAnalyze(request);
  reply.ThrowIfFailed();
  return std::move(reply.body);
}

std::shared_ptr<JexConnection> CreateJexConnection(const std::string& socket_path, uint16_t handle_limit) {
  return std::make_shared<JexConnectionImpl>(socket_path, handle_limit);
}

JexConnectionImpl::JexConnectionImpl(const std::string& socket_path, uint16_t handle_limit)
    : socketPath_(socket_path), pool_(handle_limit) {
  // Unlisted when this body ends, also by an exception, and so before pool_ is destroyed.
  const BeingMade listed(&pool_);
  // The pool must be ready by now, as this already performs a request; if the agent cannot be
  // reached, the construction throws.
  location_ = FetchLocation();
  Log(kLogInfo, "Tessel location: " + location_);
}

std::string JexConnectionImpl::FetchLocation() {
  JexRequest r;
  r.method = "GET";
  r.path = "/api/agent/v1/status";
  r.useSocket = true;
  return ParseLocation(Perform(r));
}

std::string JexConnectionImpl::GetJexLocation() const {
  std::lock_guard lk(locationMu_);
  return location_;
}

void JexConnectionImpl::RefreshLocation() {
  // Fetched before locking, since the request itself calls GetJexLocation, which takes the same
  // mutex. If the fetch throws, the old location stays.
  std::string fresh = FetchLocation();
  Log(kLogInfo, "Refreshed tessel location: " + fresh);
  std::lock_guard lk(locationMu_);
  location_ = std::move(fresh);
}

void JexConnectionImpl::AbortRunningRequests() { pool_.AbortRunningRequests(); }

JexResponse JexConnectionImpl::PerformNoAnalyze(const JexRequest& request) {
  CurlHandlesPool::Handle h = pool_.BorrowHandle();
  try {
    JexResponse reply = CurlRoundTrip(h.get(), request);
    pool_.PutHandleBack(h, true);
    return reply;
  } catch (const JexErrorException& e) {
    // ReadCallback consumes the body and no seek function is set, so libcurl cannot start the body
    // over when it has to resend. The handle is not reused then, and callers see an ordinary
    // connection error.
    if (e.Code() == kSendRewindFailed) {
      pool_.PutHandleBack(h, false);
      Log(kLogWarning, "don't reuse cURL handle after CURLE_SEND_FAIL_REWIND");
      throw JexErrorException(kConnectionError, "");
    }
    pool_.PutHandleBack(h, true);
    throw;
  } catch (...) {
    pool_.PutHandleBack(h, true);
    throw;
  }
}

JexResponse JexConnectionImpl::CurlRoundTrip(CURL* h, const JexRequest& request) {
  std::string location = GetJexLocation();
  // Empty only while the constructor fetches the first location. That request goes through the
  // Unix socket, so the host merely completes the URL.
  if (location.empty()) location = "http://localhost";
  std::string url = CombineUrlParts(location, request.path);
  if (LogEnabled(kLogDebug)) Log(kLogDebug, "performing " + request.method + " request to " + url);

  // Clears the options of the handle's last use, among them pointers to that call's locals, but
  // keeps open connections for reuse.
  curl_easy_reset(h);
  // Redirects are followed here, hop by hop, rather than by libcurl, so that a hop to another
  // host is refused: the header lines carry the bearer token and forwarded credentials.
  const bool followRedirects = EnvSet("TESSEL_FOLLOW_REDIRECT");

  CURLoption methodOption = StrToMethod(request.method);
  if (methodOption == CURLOPT_CUSTOMREQUEST)
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else
    curl_easy_setopt(h, methodOption, 1L);

  std::string upload;  // consumed by ReadCallback
  // With POSTFIELDS null, libcurl draws the body from ReadCallback, and POSTFIELDSIZE tells it the
  // length in advance.
  if (request.method != "GET") {
    upload = request.body;
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!request.user.empty()) curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
  if (!request.password.empty()) curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());

  CurlSlist headers;
  for (const auto& line : request.headers) headers.Append(line);
  headers.Append("User-Agent: jex-c/1.0");
  std::string unit = GlobalSettings.unitName;
  // The variable wins over the setting even when it is empty, and then no unit header is sent.
  if (const char* forced = std::getenv("TESSEL_CONNECT_UNIT_NAME")) unit = forced;
  if (!unit.empty()) headers.Append("X-Unit-Name: " + unit);

  // Requests to the local machine bypass a proxy; this option also takes precedence over the
  // no_proxy variable.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
  std::string socketPath = socketPath_.empty() ? GetDefaultSocketPath() : socketPath_;
  if (request.useSocket) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
    // Unless the switch is on, the socket connection is closed after its transfer and the next one
    // connects anew.
    if (!EnvNumberOn("TESSEL_REUSE_UNIX_SOCKETS")) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (GlobalSettings.logLevel.load() == kLogDebug) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, DebugCallback);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, GlobalSettings.verifyPeer ? 1L : 0L);

  JexResponse reply;
  Curl::SetResponseBodyReceiver(h, reply.body);
  Curl::SetResponseHeadersReceiver(h, reply.headers);
  char errorBuffer[CURL_ERROR_SIZE + 1] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // libcurl stores only the pointer to the list, so headers must live until the last hop is done.
  if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  ProgressData progress{&request, &pool_};
  SetProgressCallback(h, &progress);
  curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, EnvNumberOn("TESSEL_CONNECT_HTTP09") ? 1L : 0L);
  // The request's own timeout comes first, then the global default; 0 means no limit to libcurl.
  // The limit applies to each hop separately, as each is a transfer of its own.
  int64_t timeout = request.timeoutMs > 0                 ? request.timeoutMs
                    : GlobalSettings.defaultTimeoutMs > 0 ? GlobalSettings.defaultTimeoutMs
                                                          : 0;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));

  long status = 0;
  for (int hop = 0;; ++hop) {
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK && followRedirects) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      char* next = nullptr;
      // libcurl gives the target as an absolute URL, or null when the reply named none; such a
      // redirect is returned as the final reply.
      if (IsRedirect(status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
        // A refused hop is not an error: the loop ends and the caller gets the 3xx reply itself.
        if (HostOf(next) != HostOf(url) || HostOf(next).empty()) {
          Log(kLogWarning, "redirect to another host is not followed: " + std::string(next));
        } else if (hop >= kMaxRedirects) {
          // Hops 0 to 29 may each follow a redirect, so the 31st redirect in a row fails, as
          // kConnectionError.
          rc = CURLE_TOO_MANY_REDIRECTS;
        } else {
          // Copied because the text belongs to the handle and does not outlast the next transfer.
          url = next;
          curl_easy_setopt(h, CURLOPT_URL, url.c_str());
          // The methods a browser would change to GET change here too; the others resend
          // their body.
          if ((status == 303 && request.method != "HEAD") ||
              ((status == 301 || status == 302) && request.method == "POST")) {
            // The null removes a method name set earlier; otherwise a PUT answered with 303 would
            // still go out as PUT.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            upload.clear();
          } else {
            // The last hop consumed the text, so it is filled again: a POST answered with 307
            // sends its whole body once more.
            upload = request.body;
          }
          // Otherwise the final reply would begin with the body of the redirect page.
          reply.body.clear();
          continue;
        }
      }
    }
    if (rc != CURLE_OK) {
      // The buffer may stay empty on failure, and the general text for the code is used then.
      std::string message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
      // Only the body receiver's refusal fails a write here; such a reply is no answer, and no
      // retry would make it one.
      const bool tooLarge = Curl::IsReplyTooLarge(rc);
      if (tooLarge) message = "the reply is larger than " + std::to_string(Curl::kMaxReplyBytes >> 20) + " MiB";
      std::string line = "failed to perform request " + request.method + " /" + request.path;
      if (request.timeoutMs > 0) line += " (with timeout " + std::to_string(request.timeoutMs) + "ms)";
      Log(kLogError, line + ": '" + message + "'");
      throw JexErrorException(tooLarge ? kBadResponse : CodeOfCurlResult(rc), message);
    }
    break;
  }
  // Read here as well, because the loop asks for it only when redirects are followed.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t retryAfter = 0;
  curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
  reply.status = static_cast<uint32_t>(status);
  reply.requestText = request.method + " " + request.path;
  reply.retryAfterMs = RetryAfterToMs(static_cast<int64_t>(retryAfter));
  return reply;
}

// Converts to milliseconds without overflow: 3 gives 3000, zero or less gives 0, and above
// 9223372036854775 seconds the result stays at the largest int64_t.
int64_t RetryAfterToMs(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > std::numeric_limits<int64_t>::max() / 1000) return std::numeric_limits<int64_t>::max();
  return seconds * 1000;
}

}  // namespace tessel
