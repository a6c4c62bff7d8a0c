/*
 * Turns a Request into one libcurl transfer and its outcome into a Response or a Common::Error.
 * PerformRequest settles the variable layout, builds content and headers, borrows a curlpp handle
 * from the client's pool, sets its options anew and runs it; the handle goes back to the pool
 * after a successful transfer only. It does not judge HTTP statuses: CheckError turns a status
 * into an error, and the caller has to invoke it. The pool is the state that requests on one
 * client share, and it has its own lock. The remaining functions do the text work: encoding
 * variables, building multipart parts, joining a query and masking credentials in the trace.
 */
#include "http/client/rest_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Infos.hpp>
#include <curlpp/Options.hpp>
#include <list>
#include <mutex>
#include <sstream>

#include "core/common/cancel.h"
#include "core/common/date_time.h"
#include "core/common/log_stream.h"

namespace Ostro::Http {

namespace {

// Bounds the idle handles, not the requests in flight: with 13 at once Take makes 13 handles, and
// Return keeps at most 12 of them.
constexpr size_t kPoolCapacity = 12;

// Non-zero aborts the transfer.
int AbortOnCancel(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return Common::Cancel::Requested() ? 1 : 0; }
const char kDefaultUserAgent[] = "ZentrikRestClient";

std::string Utf8(const Common::String& text) { return Common::ToStdString(text); }

class RequestImpl : public Request {
 public:
  // The body is copied byte for byte into the buffer, so zero bytes inside it are kept.
  RequestImpl(std::string url, Method method, const std::string& body)
      : url_(std::move(url)), method_(method), body_(body.begin(), body.end()) {}

  void SetVarLayout(RequestVarLayout layout) override { layout_ = layout; }
  void SetHeader(const Common::String& name, const Common::String& value) override { headers_[name] = value; }
  void SetVar(const Common::String& name, const Common::String& value) override { variables_[name] = value; }
  void SetUrl(const std::string& url) override { url_ = url; }
  void SetOptions(const std::set<RequestOptions>& options) override { options_ = options; }
  void SetUserAgent(const std::string& agent) override { userAgent_ = agent; }
  std::string GetUrl() const override { return url_; }
  Method GetMethod() const override { return method_; }
  Buffer GetRequestBody() const override { return body_; }
  RequestVarLayout GetVarLayout() const override { return layout_; }
  Map GetHeaders() const override { return headers_; }
  Map GetVariables() const override { return variables_; }
  std::set<RequestOptions> GetOptions() const override { return options_; }
  std::string GetUserAgent() const override { return userAgent_; }

 private:
  std::string url_;
  Method method_;
  Buffer body_;
  // ByMethod means not yet decided; PerformRequest replaces it with a concrete layout before it
  // builds any content.
  RequestVarLayout layout_ = ByMethod;
  Map headers_;
  Map variables_;
  std::set<RequestOptions> options_;
  // Empty means that PerformRequest sends kDefaultUserAgent.
  std::string userAgent_;
};

// A stack of idle handles: the one returned last is taken first. A handle in use is not in idle_,
// so two requests can't share one, and a handle that is never returned simply goes away with its
// last shared_ptr.
class RequestPool {
 public:
  ~RequestPool() = default;
  std::shared_ptr<curlpp::Easy> Take() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (idle_.empty()) return std::make_shared<curlpp::Easy>();
    std::shared_ptr<curlpp::Easy> handle = std::move(idle_.back());
    idle_.pop_back();
    // Keeps the handle's live connections and caches.
    handle->reset();
    return handle;
  }
  void Return(std::shared_ptr<curlpp::Easy> handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (idle_.size() < kPoolCapacity) idle_.push_back(std::move(handle));
  }
  size_t Idle() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return idle_.size();
  }

 private:
  std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<curlpp::Easy>> idle_;
};

// GET is also the answer for a value outside the enum. PerformRequest asks for a name only when
// the method is not GET.
const char* MethodName(Method method) {
  switch (method) {
    case POST:
      return "POST";
    case PUT:
      return "PUT";
    case HEAD:
      return "HEAD";
    case DELETE:
      return "DELETE";
    default:
      return "GET";
  }
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The text goes in as an argument of "%s", never as the format itself: traced data often holds
// percent signs, as in b=x%20y, which would otherwise be read as directives.
void LogOn(const std::string& channel, int level, const std::string& text) {
  _log_line_tag tag;
  OSTRO_LOG_LINE_TAG(tag);
  Log(tag, level, channel.c_str(), "%s", text.c_str());
}

// True when the first colon characters of line equal name, ignoring case. The name must be given
// in lower case, since only the line's side is lowered. For "Cookie: a" colon is 6, the length of
// "cookie", so the characters are compared; any other length fails at once and keeps the loop
// inside the line.
bool NameIs(const std::string& line, size_t colon, const char* name) {
  const size_t length = std::strlen(name);
  if (colon != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// The time-out and the channel stay as constructed and each call keeps its working data in locals,
// so the pool is the one member that calls change.
class RestClientImpl : public RestClient {
 public:
  RestClientImpl(unsigned timeout, std::string channel) : timeout_(timeout), channel_(std::move(channel)) {}

  Response PerformRequest(Request::Ptr request) override;

 private:
  RequestPool pool_;
  unsigned timeout_;
  std::string channel_;
};

// Takes over the request and may change its layout and URL on the way. The order matters: the
// layout decides the content, the content decides the URL and the Accept header, and all of them
// must be final before the handle's options are set.
Response RestClientImpl::PerformRequest(Request::Ptr request) {
  // GET and HEAD carry their variables in the URL; POST, PUT and DELETE get the form layout. A
  // layout the caller chose is left as it is.
  if (request->GetVarLayout() == ByMethod) {
    const Method m = request->GetMethod();
    request->SetVarLayout(m == GET || m == HEAD ? QueryString : UrlEncodedForm);
  }
  const RequestVarLayout layout = request->GetVarLayout();
  const Request::Map variables = request->GetVariables();
  // The same boundary must reach both PrepareContentForMultipart and the Content-Type header
  // below, or the receiver can't split the parts. The other layouts don't use it.
  const Common::String boundary = Common::ToString("__-----------------------") +
                                  Common::ToString(Common::DateTime__V2::DateTime::Now().GetSeconds()) +
                                  Common::ToString(std::rand());
  std::string content;
  if (layout == QueryString || layout == UrlEncodedForm) {
    content = EncodeVariables(variables);
  } else {
    content = PrepareContentForMultipart(variables, boundary);
  }
  const Request::Buffer body = request->GetRequestBody();
  // Without variables the query and form layouts encode to an empty string, so the content is then
  // exactly the request's body, such as a JSON document.
  content.append(body.begin(), body.end());
  // The content moves into the URL and is cleared so that it is not sent a second time as a body.
  // Without variables the URL stays untouched and gains no trailing '?'.
  if (!variables.empty() && layout == QueryString) {
    request->SetUrl(AppendQuery(request->GetUrl(), content));
    content.clear();
  }
  std::list<std::string> headers;
  for (const auto& [name, value] : request->GetHeaders()) {
    headers.push_back(Utf8(name) + ": " + Utf8(value));
  }
  // JSON is asked for when a plain body is sent, as in a POST of {"k":1} without variables, or
  // when the layout is Multipart. Encoded variables or empty content get the form type in the form
  // layout and no Accept line in the query layout.
  if (content.empty() || ((layout == QueryString || layout == UrlEncodedForm) && !variables.empty())) {
    if (layout == UrlEncodedForm) headers.push_back("Accept: application/x-www-form-urlencoded");
  } else {
    headers.push_back("Accept: application/json");
  }
  if (layout == Multipart) {
    headers.push_back("Content-Type: multipart/form-data; boundary=" + Utf8(boundary));
  }

  std::shared_ptr<curlpp::Easy> handle = pool_.Take();
  const Method method = request->GetMethod();
  const std::string channel = channel_;
  handle->setOpt(curlpp::options::Url(request->GetUrl()));
  // libcurl calls the debug function only while verbose is on, so the trace needs both options.
  handle->setOpt(curlpp::options::Verbose(true));
  // The callback owns its copy of the channel name because it is stored with the handle. The data
  // has a size and no terminating zero, and libcurl requires the return value 0.
  handle->setOpt(curlpp::options::DebugFunction([channel](curl_infotype type, char* data, size_t size) -> int {
    const std::string text = TraceText(type, data, size);
    if (!text.empty()) LogOn(channel, 1, text);
    return 0;
  }));
  // This changes only the method word that libcurl sends. PUT is thus a transfer with post fields
  // under another name, and DELETE one without a body.
  if (method != GET) handle->setOpt(curlpp::options::CustomRequest(MethodName(method)));
  // A HEAD answer has no body to wait for.
  if (method == HEAD) handle->setOpt(curlpp::options::NoBody(true));
  // The explicit size makes libcurl send zero bytes inside the content instead of stopping at the
  // first one. For the other methods any content left over is not sent.
  if (method == POST || method == PUT) {
    handle->setOpt(curlpp::options::PostFields(content));
    handle->setOpt(curlpp::options::PostFieldSize(static_cast<long>(content.size())));
  }
  // Without this option a 3xx answer comes back as the response itself.
  if (request->GetOptions().count(FollowRedirects) != 0) {
    handle->setOpt(curlpp::options::FollowLocation(true));
  }
  ConfigureSslVerifyHost(*handle);
  handle->setOpt(curlpp::options::HttpHeader(headers));
  const std::string agent = request->GetUserAgent();
  handle->setOpt(curlpp::options::UserAgent(agent.empty() ? kDefaultUserAgent : agent));
  handle->setOpt(curlpp::OptionTrait<long, CURLOPT_TIMEOUT_MS>(static_cast<long>(timeout_)));
  // Connecting may use up half of the whole time: with 30000 ms, at most 15000 ms.
  handle->setOpt(curlpp::OptionTrait<long, CURLOPT_CONNECTTIMEOUT_MS>(static_cast<long>(timeout_ / 2)));
  std::ostringstream reply;
  // The handle keeps a pointer to this local stream, so reply must outlive perform(). Take resets
  // a pooled handle before its next use.
  handle->setOpt(curlpp::options::WriteStream(&reply));
  // libcurl calls this at least once a second while it waits, so a cancel of the process ends
  // a look-up in flight within about a second rather than at its time-out.
  CURL* raw = handle->getHandle();
  // Set on the raw handle for each request, as a reset drops it. libcurl calls the function only
  // when NOPROGRESS is 0.
  curl_easy_setopt(raw, CURLOPT_XFERINFOFUNCTION, &AbortOnCancel);
  curl_easy_setopt(raw, CURLOPT_NOPROGRESS, 0L);

  Response response;
  try {
    handle->perform();
    response.status = curlpp::infos::ResponseCode::get(*handle);
    response.body = reply.str();
  } catch (const curlpp::LogicError& e) {
    LogOn(channel_, 4, std::string("curlpp::LogicError: ") + e.what());
    throw Common::Error(COMMON_LINE_TAG, kRequestFailed, e.what());
  } catch (const curlpp::RuntimeError& e) {
    std::string what = e.what();
    // libcurl leaves its error buffer empty for some failures (a malformed URL among them);
    // its text for the code then says what went wrong.
    if (what.empty()) {
      // The pointer form of the cast gives null for a RuntimeError that carries no libcurl code,
      // instead of throwing; the text for CURLE_OK then fills in.
      const auto* failure = dynamic_cast<const curlpp::LibcurlRuntimeError*>(&e);
      what = curl_easy_strerror(failure != nullptr ? failure->whatCode() : CURLE_OK);
    }
    LogOn(channel_, 1, "curlpp::RuntimeError: " + what);
    // Checked before the text is examined: an abort by AbortOnCancel reaches this handler as an
    // ordinary transfer failure, and the flag is what tells it apart.
    if (Common::Cancel::Requested()) throw Common::Error(COMMON_LINE_TAG, kCancelled, Common::Cancel::kCancelledText);
    unsigned int code = kRequestFailed;
    // The code is chosen from libcurl's English wording; text that matches none of these stays
    // kRequestFailed. "Timeout was reached" is libcurl's own text for the time-out code, so it
    // also matches when the error buffer was empty.
    if (Contains(what, "Could not resolve host")) {
      code = kHostNotResolved;
    } else if (Contains(what, "Resolving timed out after") || Contains(what, "Timeout was reached") ||
               Contains(what, "Operation timed out after ")) {
      code = kTimedOut;
    }
    // A handle whose transfer failed is not used again.
    throw Common::Error(COMMON_LINE_TAG, code, what.c_str());
  }
  pool_.Return(std::move(handle));
  return response;
}

}  // namespace

Request::Ptr CreateRequest(const std::string& url, Method method, const std::string& body) {
  return std::make_unique<RequestImpl>(url, method, body);
}

std::unique_ptr<RestClient> CreateRestClient(unsigned timeout, const std::string& logChannel) {
  // libcurl's global set-up is not safe to race: a first handle made on several threads at
  // once would run it concurrently. It runs once, here, before any client exists.
  static std::once_flag once;
  // Threads that arrive while the set-up runs wait in call_once until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<RestClientImpl>(timeout, logChannel);
}

// PerformRequest applies this to each handle it takes, since a reset clears these options too. The
// value 2 makes libcurl check that the certificate names the host being contacted.
void ConfigureSslVerifyHost(curlpp::Easy& handle) {
  handle.setOpt(curlpp::options::SslVerifyHost(2L));
  handle.setOpt(curlpp::options::SslVerifyPeer(true));
  // The trusted roots as OpenSSL's own look-up and the other cloud clients find them: the file
  // and the folder the environment names replace the system's bundle and folder.
  const char* file = std::getenv("SSL_CERT_FILE");
  // An empty variable counts as unset, which leaves libcurl's default in place.
  if (file != nullptr && *file != '\0') handle.setOpt(curlpp::options::CaInfo(file));
  const char* folder = std::getenv("SSL_CERT_DIR");
  if (folder != nullptr && *folder != '\0') handle.setOpt(curlpp::options::CaPath(folder));
}

// Redirects count as failures too, so 302 throws. A 503 means not authorized only if the body
// holds the marker; otherwise it is a server error like 502, kRequestFailed with kServerError as
// its cause. A 404 has no cause.
void CheckError(long status, const std::string& what, const std::string& body) {
  if (status < 300) return;
  std::string text = "Request to " + what + " failed, response code : " + std::to_string(status);
  if (!body.empty()) text += ", body : " + body;
  const Common::String wide = Common::ToString(text);
  if (status == 401 || (status == 503 && Contains(body, "AGENT_NOT_REGISTERED"))) {
    throw Common::Error(COMMON_LINE_TAG, kNotAuthorized, wide.c_str());
  }
  Common::Error error(COMMON_LINE_TAG, kRequestFailed, wide.c_str());
  if (status >= 500) {
    const Common::String cause = Common::ToString("Response code : " + std::to_string(status));
    error.AddSuberror(Common::Error(COMMON_LINE_TAG, kServerError, cause.c_str()));
  }
  throw error;
}

// The map orders the output by name, whatever the order of insertion: b="x y" set before a="1"
// gives a=1&b=x%20y. An empty value still yields "name=".
std::string EncodeVariables(const Request::Map& variables) {
  std::string out;
  for (const auto& [name, value] : variables) {
    if (!out.empty()) out += '&';
    // Names travel one byte per character, as they are.
    for (unsigned short unit : name) out += static_cast<char>(unit);
    out += '=';
    const std::string utf8 = Utf8(value);
    // The escaped string is allocated by libcurl and must be released with curl_free.
    char* escaped = curl_easy_escape(nullptr, utf8.c_str(), static_cast<int>(utf8.size()));
    if (escaped != nullptr) {
      out += escaped;
      curl_free(escaped);
    }
  }
  return out;
}

namespace {

// Gives name="..." and, when that can't carry the whole name, an extended name* after it. The
// plain form stops at the first zero, space, slash, backslash or tilde: my file becomes name="my";
// name*=utf-8''my%20file. A quote is only escaped and needs no second form; an empty name gets
// both.
std::string NameParameter(const Common::String& name) {
  const std::string utf8 = Utf8(name);
  std::string copied;
  bool stopped = false;
  for (char c : utf8) {
    if (c == '\0' || c == ' ' || c == '/' || c == '\\' || c == '~') {
      stopped = true;
      break;
    }
    if (c == '"') {
      copied += "\\\"";
    } else {
      copied += c;
    }
  }
  std::string out = "name=\"" + copied + "\"";
  if (!stopped && !copied.empty()) return out;
  static const char kHex[] = "0123456789ABCDEF";
  out += "; name*=utf-8''";
  // Encodes the full name, not the shortened copy. The unsigned type keeps c >> 4 within 0 to 15
  // for bytes from 0x80 on: 0xC3 becomes %C3.
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Each part is a boundary line, two headers, an empty line and the value. The closing "--" marks
// the end and is written even when there are no variables, so an empty map gives "--B--" for the
// boundary B.
std::string PrepareContentForMultipart(const Request::Map& variables, const Common::String& boundary) {
  const std::string b = Utf8(boundary);
  std::string out;
  for (const auto& [name, value] : variables) {
    out += "--" + b + "\r\nContent-Disposition: form-data; " + NameParameter(name) +
           "\r\nContent-Type: text/plain\r\n\r\n";
    for (unsigned short unit : value) out += static_cast<char>(unit);
    out += "\r\n";
  }
  out += "--" + b + "--";
  return out;
}

std::string AppendQuery(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string TraceText(int curlInfoType, const char* data, size_t size) {
  if (curlInfoType == CURLINFO_SSL_DATA_IN || curlInfoType == CURLINFO_SSL_DATA_OUT) {
    return std::string();
  }
  std::string text(data, size);
  // Cuts the text at its first zero byte, so binary data is logged only up to there: the five
  // bytes ab\0cd become "ab".
  text.resize(std::strlen(text.c_str()));
  if (curlInfoType != CURLINFO_HEADER_OUT && curlInfoType != CURLINFO_HEADER_IN) return text;
  // A header block holds one or more lines; each credential's value is left out.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The newline belongs to its line, so lines passed on unchanged add up to the original block.
    // A last line without one ends at the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && (NameIs(line, colon, "authorization") ||
                                       NameIs(line, colon, "proxy-authorization") || NameIs(line, colon, "cookie"))) {
      // The line's own ending is put back after the mask: "Cookie: a=1\r\n" becomes "Cookie:
      // ****\r\n". line.back() is valid because at is below text.size(), so the line has at least
      // one character.
      const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
      out += line.substr(0, colon + 1) + " ****" + (crlf ? "\r\n" : (line.back() == '\n' ? "\n" : ""));
    } else {
      out += line;
    }
    at = end;
  }
  return out;
}

}  // namespace Ostro::Http
