#pragma once
// Owning wrappers over the flat jex_ functions: each frees the record it gets and throws
// Jex::Error for a failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel_client/jex.h"

namespace Jex {

class Error : public std::exception {
 public:
  // Copies the record's texts (null as empty); the details are not kept.
  explicit Error(const jex_error_t& record);
  const char* what() const noexcept override { return message_.c_str(); }

  uint32_t Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& Domain() const { return domain_; }
  const std::string& CodeString() const { return codeString_; }
  uint32_t HttpStatus() const { return httpStatus_; }

 private:
  uint32_t code_;
  std::string message_;
  std::string domain_;
  std::string codeString_;
  uint32_t httpStatus_;
};

// Frees the record; throws Jex::Error when it carries a non-zero code.
void ThrowIfError(jex_error_t* record);

namespace Detail {
struct RequestFree {
  void operator()(jex_http_request_t* request) const { (void)jex_error_free(jex_http_request_free(request)); }
};
struct ResponseFree {
  void operator()(jex_http_response_t* response) const { (void)jex_error_free(jex_http_response_free(response)); }
};
}  // namespace Detail

// Sole owner of one generic request.
using HttpRequest = std::unique_ptr<jex_http_request_t, Detail::RequestFree>;

// Sole owner of one response; its status and body are read through the flat functions.
class HttpResponse {
 public:
  explicit HttpResponse(jex_http_response_t* handle) : handle_(handle) {}
  unsigned GetStatusCode() const;
  std::vector<char> GetBody() const;
  const jex_http_response_t* Handle() const { return handle_.get(); }

 private:
  std::unique_ptr<jex_http_response_t, Detail::ResponseFree> handle_;
};

// A request with the method, the path and the body (empty: none); every other field empty.
HttpRequest CreateRequest(const std::string& method, const std::string& path, const std::vector<char>& body);

class Client {
 public:
  explicit Client(jex_client_t* handle) : handle_(handle) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  jex_client_t* Handle() const { return handle_; }
  bool IsRegistered() const;
  // HTTP failure statuses are responses; transport and agent failures throw.
  HttpResponse HttpRoundTrip(const HttpRequest& request) const;

 private:
  jex_client_t* handle_;
};

std::unique_ptr<Client> ConnectSSO();
void SetLogLevel(jex_log_level level);
// An empty function clears the library's callback; a set one stays alive for the process.
void SetLogFunction(std::function<void(const std::string&)> function);

namespace Detail {
using TextGetter = std::function<jex_error_t*(char* buffer, uint64_t size, uint64_t* needed)>;
// A 1024-byte buffer first; on code 11 once more with the size the getter reported.
std::string ToBuffer(const TextGetter& getter);
}  // namespace Detail

}  // namespace Jex
