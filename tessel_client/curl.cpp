/*
 * Runs one blocking HTTP exchange at a time on a single reusable libcurl easy handle and turns the
 * result into a JexResponse. Perform resets the handle, sets its options again from the arguments
 * and the stored flags and proxy, lets two callbacks fill local buffers during the transfer, and
 * reads the status and retry delay before it builds the reply. Checked libcurl calls that fail
 * surface as Curl::Exception. The mutex serializes Perform and SetProxy, which both touch the
 * handle and the proxy text; the receiver setters are static and work on whichever handle they are
 * given.
 */
#include "tessel_client/curl.h"

#include <string_view>

#include "tessel_client/connection.h"
#include "tessel_client/log.h"
#include "tessel_client/settings.h"

namespace tessel {

namespace {

// libcurl calls this for each received piece; pieces follow no boundary of the content, so the
// text is built by appending.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // As long as only this callback grows the string, its size stays within the limit and the
  // subtraction below cannot wrap. With 67108860 of the 67108864 bytes held, a piece of 4 is taken
  // and one of 5 refused.
  const size_t n = size * count;
  // Anything short of n ends the transfer with CURLE_WRITE_ERROR.
  if (n > static_cast<size_t>(Curl::kMaxReplyBytes) - body->size()) return 0;
  body->append(data, n);
  return n;
}

size_t AppendHeader(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  // Without a CR LF find gives npos and substr keeps the whole line. "A: 1\r\n" is stored as "A:
  // 1", a bare "\r\n" as an empty entry.
  const size_t crlf = line.find("\r\n");
  static_cast<std::vector<std::string>*>(user)->emplace_back(line.substr(0, crlf));
  return size * count;
}

}  // namespace

void Curl::SetResponseBodyReceiver(CURL* handle, std::string& body) {
  body.clear();
  CheckResult(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody),
              "SetResponseBodyReceiver::setopt::CURLOPT_WRITEFUNCTION");
  // libcurl keeps only the address, so the string must stay alive and in place until the transfer
  // has ended.
  CheckResult(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body), "SetResponseBodyReceiver::setopt::CURLOPT_WRITEDATA");
  CheckResult(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, kMaxReplyBytes),
              "SetResponseBodyReceiver::setopt::CURLOPT_MAXFILESIZE_LARGE");
}

void Curl::SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>& headers) {
  headers.clear();
  headers.reserve(8);  // room for the lines of most replies, so the list grows at most rarely
  CheckResult(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, AppendHeader),
              "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERFUNCTION");
  CheckResult(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers),
              "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERDATA");
}

}  // namespace tessel

namespace tessel {

namespace {

// libcurl does not copy a CURLOPT_HTTPHEADER list, so it has to last through the transfer. The
// destructor frees it on every way out of Perform, exceptions included; a null list is fine for
// curl_slist_free_all.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// Searching backwards from position 0 can match only at the start, so a long line is not scanned.
// The comparison is case-sensitive.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

Curl::Curl(bool verify_host, bool verify_peer)
    : handle_(curl_easy_init()), verifyHost_(verify_host), verifyPeer_(verify_peer) {
  if (!handle_) throw std::bad_alloc();
}

Curl::~Curl() { curl_easy_cleanup(handle_); }

void Curl::SetProxy(const std::string& proxy) {
  std::lock_guard lk(transferMu_);
  // The stored text is what lasts: Perform resets the handle and applies the proxy again from
  // here.
  proxy_ = proxy;
  CheckResult(curl_easy_setopt(handle_, CURLOPT_PROXY, proxy_.c_str()), "Perform::setopt::CURLOPT_PROXY");
}

std::string Curl::Escape(const std::string& value) const {
  // A length of 0 makes libcurl measure the text with strlen, which still gives 0 for an empty
  // string.
  char* escaped = curl_easy_escape(handle_, value.data(), static_cast<int>(value.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// The Authorization figure is the length of the whole line, so the credential stays out of the
// log: "Authorization: Bearer xyz" becomes "Authorization: 25; ".
std::string Curl::SummarizeHeaders(const std::vector<std::string>& headers) {
  std::string out;
  for (const std::string& line : headers) {
    if (StartsWith(line, "Content-Type") || StartsWith(line, "Content-Length"))
      out += line + "; ";
    else if (StartsWith(line, "Authorization"))
      out += "Authorization: " + std::to_string(line.size()) + "; ";
  }
  return out;
}

JexResponse Curl::Perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                          const std::string& body, uint32_t timeout_s) {
  std::lock_guard lk(transferMu_);
  CURL* h = handle_;
  // Drops what the previous exchange left behind, such as CURLOPT_NOBODY, a timeout or pointers to
  // its local buffers. Open connections survive a reset and can be reused.
  curl_easy_reset(h);
  HeaderList list;
  for (const std::string& line : headers) {
    // On failure the append returns null and leaves the old list intact, so the result is tested
    // before it replaces the list; otherwise the earlier entries would leak.
    curl_slist* next = curl_slist_append(list.list, line.c_str());
    if (!next) throw std::bad_alloc();
    list.list = next;
  }
  CheckResult(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list), "Perform::setopt::CURLOPT_HTTPHEADER");
  // The value that compares the certificate's name with the host is 2, not 1.
  CheckResult(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verifyHost_ ? 2L : 0L),
              "Perform::setopt::CURLOPT_SSL_VERIFYHOST");
  CheckResult(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verifyPeer_ ? 1L : 0L),
              "Perform::setopt::CURLOPT_SSL_VERIFYPEER");
  CheckResult(curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str()), "Perform::setopt::CURLOPT_PROXY");
  CheckResult(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()), "Perform::setopt::CURLOPT_CUSTOMREQUEST");
  CheckResult(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "Perform::setopt::CURLOPT_URL");
  // Only the schemes the cloud speaks; a redirect is never followed (libcurl's default).
  (void)curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The callbacks write into these two during the transfer. A HEAD attaches no receivers, so both
  // stay empty.
  std::string received;
  std::vector<std::string> receivedHeaders;
  if (method != "HEAD") {
    // libcurl does not copy the body, which must stay unchanged until curl_easy_perform returns.
    // The option also selects POST, whose name CURLOPT_CUSTOMREQUEST replaces with the caller's
    // method. The explicit size lets zero bytes inside the body through.
    CheckResult(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()), "Perform::setopt::CURLOPT_POSTFIELDS");
    CheckResult(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())),
                "Perform::setopt::CURLOPT_POSTFIELDSIZE");
    SetResponseBodyReceiver(h, received);
    SetResponseHeadersReceiver(h, receivedHeaders);
  } else {
    CheckResult(curl_easy_setopt(h, CURLOPT_NOBODY, 1L), "Perform::setopt::CURLOPT_NOBODY");
    // A HEAD asks whether the server answers at all: without any other limit it gets five
    // seconds rather than none.
    (void)curl_easy_setopt(h, CURLOPT_TIMEOUT, 5L);
  }
  // The last timeout set wins, whether in seconds or milliseconds. The argument comes first, then
  // the library default, then 5 seconds for a HEAD and no limit for the rest: a HEAD with
  // timeout_s 0 and a default of 1500 ends after 1.5 seconds.
  if (timeout_s != 0)
    (void)curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  else if (GlobalSettings.defaultTimeoutMs >= 1)
    (void)curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(GlobalSettings.defaultTimeoutMs));
  else if (method != "HEAD")
    (void)curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  CheckResult(curl_easy_perform(h), method + " " + url);
  long status = 0;
  CheckResult(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), "Perform::getinfo::CURLINFO_RESPONSE_CODE");
  // libcurl reports seconds here, and 0 when the reply names no delay.
  curl_off_t retryAfter = 0;
  (void)curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
  JexResponse reply;
  reply.status = static_cast<uint32_t>(status);
  reply.requestText = method + " " + url;
  reply.body = std::move(received);
  reply.headers = std::move(receivedHeaders);
  reply.retryAfterMs = RetryAfterToMs(static_cast<int64_t>(retryAfter));
  if (LogEnabled(kLogInfo))
    Log(kLogInfo, "> " + method + " " + url + " [" + SummarizeHeaders(headers) + "] > " + std::to_string(reply.status) +
                      " [ " + SummarizeHeaders(reply.headers) + "]");
  return reply;
}

}  // namespace tessel
