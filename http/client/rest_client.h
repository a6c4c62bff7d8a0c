#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/string.h"
#include "platform/common/interface.h"

namespace curlpp {
class Easy;
}

// One HTTP or HTTPS request per call through libcurl (by way of curlpp), with a small pool of
// reusable transfer handles, the transfer's trace on a log channel of the client's own, and
// failures as Common::Error of the REST module 0x2A7.
namespace Ostro::Http {

enum Method : int32_t { GET = 0, POST = 1, PUT = 2, HEAD = 3, DELETE = 4 };
enum RequestVarLayout : int32_t { ByMethod = 0, QueryString = 1, UrlEncodedForm = 2, Multipart = 3 };
enum RequestOptions : int32_t { FollowRedirects = 0 };

constexpr unsigned int kRequestFailed = 0x2A70002;
constexpr unsigned int kHostNotResolved = 0x2A70003;
constexpr unsigned int kServerError = 0x2A70004;
constexpr unsigned int kNotAuthorized = 0x2A70005;
constexpr unsigned int kTimedOut = 0x2A70006;
// The transfer was aborted by the process's cancel (Common::Cancel).
constexpr unsigned int kCancelled = 0x2A70007;

class Request : public Interface<Request> {
 public:
  using Buffer = std::vector<unsigned char>;
  using Ptr = std::unique_ptr<Request>;
  using Map = std::map<Common::String, Common::String>;

  virtual void SetVarLayout(RequestVarLayout layout) = 0;
  // Insert, or replace the value of a name already there (names are case-sensitive).
  virtual void SetHeader(const Common::String& name, const Common::String& value) = 0;
  virtual void SetVar(const Common::String& name, const Common::String& value) = 0;
  virtual void SetUrl(const std::string& url) = 0;
  virtual void SetOptions(const std::set<RequestOptions>& options) = 0;
  virtual void SetUserAgent(const std::string& agent) = 0;
  virtual std::string GetUrl() const = 0;
  virtual Method GetMethod() const = 0;
  virtual Buffer GetRequestBody() const = 0;
  virtual RequestVarLayout GetVarLayout() const = 0;
  virtual Map GetHeaders() const = 0;
  virtual Map GetVariables() const = 0;
  virtual std::set<RequestOptions> GetOptions() const = 0;
  virtual std::string GetUserAgent() const = 0;
};

struct Response {
  std::string body;
  long long status = 0;
};

class RestClient : public Interface<RestClient> {
 public:
  // Any status is a normal return; only a failed transfer throws.
  virtual Response PerformRequest(Request::Ptr request) = 0;
};

Request::Ptr CreateRequest(const std::string& url, Method method, const std::string& body);
// timeout in milliseconds (0: none); the transfer's trace goes to logChannel.
std::unique_ptr<RestClient> CreateRestClient(unsigned timeout, const std::string& logChannel);

// Returns for a status below 300, else throws 0x2A70005 (401, or 503 naming
// AGENT_NOT_REGISTERED) or 0x2A70002 (from 500 on with the cause 0x2A70004).
void CheckError(long status, const std::string& what, const std::string& body);
void ConfigureSslVerifyHost(curlpp::Easy& handle);

// Pieces of a request, for tests.
// The content of variables in the query or form layout: name=escaped-value joined by '&'.
std::string EncodeVariables(const Request::Map& variables);
// The multipart content with the boundary.
std::string PrepareContentForMultipart(const Request::Map& variables, const Common::String& boundary);
// url with the query appended: after '&' when url already has a query, else after '?'.
std::string AppendQuery(const std::string& url, const std::string& query);
// A trace piece as it may be logged: the values of Authorization, Proxy-Authorization and
// Cookie headers left out; empty for TLS data, which is never logged.
std::string TraceText(int curlInfoType, const char* data, size_t size);

}  // namespace Ostro::Http
