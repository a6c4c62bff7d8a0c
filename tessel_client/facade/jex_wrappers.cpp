/*
 * Turns the flat jex_ calls into C++ objects and exceptions. Error records go to ThrowIfError,
 * which frees them and throws when they carry a code; handles that come back are put under an
 * owner, and bytes and texts are copied into standard containers. Callbacks cross the C boundary
 * as plain function pointers, with the C++ object behind the user pointer.
 */
#include "tessel_client/facade/jex_wrappers.h"

#include <mutex>
#include <vector>

namespace Jex {

namespace {
// Building a std::string from a null pointer is undefined.
std::string Text(const char* text) { return text ? text : ""; }

void LogBridge(const char* line, void* user) {
  try {
    (*static_cast<std::function<void(const std::string&)>*>(user))(line ? line : "");
  } catch (...) {
    // A failing sink must not fail the library's caller.
  }
}
}  // namespace

Error::Error(const jex_error_t& record)
    : code_(record.code),
      message_(Text(record.message)),
      domain_(Text(record.domain)),
      codeString_(Text(record.code_string)),
      httpStatus_(record.http_status) {}

void ThrowIfError(jex_error_t* record) {
  if (!record) return;
  // The owner frees the record while the exception leaves, which works because Error has copied
  // the texts by then. A record with code 0 is freed too and counts as success.
  std::unique_ptr<jex_error_t, int (*)(jex_error_t*)> owner(record, jex_error_free);
  if (record->code != 0) throw Error(*record);
}

Client::~Client() {
  // A destructor must not throw, so the result of the destroy call is freed without being looked
  // at.
  if (handle_) (void)jex_error_free(jex_client_destroy(handle_));
}

bool Client::IsRegistered() const {
  uint8_t registered = 0;
  ThrowIfError(jex_client_get_is_registered(handle_, &registered));
  return registered != 0;
}

HttpResponse Client::HttpRoundTrip(const HttpRequest& request) const {
  jex_http_response_t* response = nullptr;
  ThrowIfError(jex_client_http_roundtrip(handle_, request.get(), &response));
  return HttpResponse(response);
}

unsigned HttpResponse::GetStatusCode() const {
  unsigned status = 0;
  ThrowIfError(jex_http_response_get_status_code(handle_.get(), &status));
  return status;
}

std::vector<char> HttpResponse::GetBody() const {
  // The lambda replaces the content rather than appending, which fits a callback that runs once
  // per call. It captures nothing, so that it converts to a function pointer.
  std::vector<char> body;
  ThrowIfError(jex_http_response_get_body(
      handle_.get(),
      [](const void* data, size_t length, void* user) {
        const char* bytes = static_cast<const char*>(data);
        static_cast<std::vector<char>*>(user)->assign(bytes, bytes + length);
      },
      &body));
  return body;
}

HttpRequest CreateRequest(const std::string& method, const std::string& path, const std::vector<char>& body) {
  jex_http_request_t* request = nullptr;
  // The data pointer of an empty vector may or may not be null, so null is passed explicitly with
  // length 0.
  ThrowIfError(jex_http_request_alloc(method.c_str(), path.c_str(), body.empty() ? nullptr : body.data(), body.size(),
                                      &request));
  return HttpRequest(request);
}

std::unique_ptr<Client> ConnectSSO() {
  jex_client_t* handle = nullptr;
  ThrowIfError(jex_connect_sso(&handle));
  return std::make_unique<Client>(handle);
}

void SetLogLevel(jex_log_level level) { ThrowIfError(jex_set_log_level(static_cast<uint32_t>(level))); }

void SetLogFunction(std::function<void(const std::string&)> function) {
  if (!function) {
    ThrowIfError(jex_set_log_function(nullptr, nullptr));
    return;
  }
  // Never freed: the library may call it from any thread until the process ends, static
  // destructors included. Held by a list that is never destroyed either, so it stays reachable.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<std::function<void(const std::string&)>>>();
  std::function<void(const std::string&)>* user;
  {
    std::lock_guard lk(mu);
    // Each function sits in its own heap allocation, so the address given to the library stays
    // valid when the vector grows and moves its elements.
    kept->push_back(std::make_unique<std::function<void(const std::string&)>>(std::move(function)));
    user = kept->back().get();
  }
  ThrowIfError(jex_set_log_function(LogBridge, user));
}

namespace Detail {

std::string ToBuffer(const TextGetter& getter) {
  std::vector<char> buffer(1024);
  uint64_t needed = 0;
  jex_error_t* record = getter(buffer.data(), buffer.size(), &needed);
  // For a text of 2000 characters the first call reports 2001 and the second gets exactly that
  // much room. There is no third try: if the text has grown in between, the second code 11 is
  // thrown.
  if (record && record->code == 11) {
    (void)jex_error_free(record);
    buffer.assign(needed, '\0');
    ThrowIfError(getter(buffer.data(), buffer.size(), &needed));
  } else {
    ThrowIfError(record);
  }
  // The count includes the terminating zero, which is dropped; 0 is tested first because
  // subtracting from it would wrap.
  return needed ? std::string(buffer.data(), needed - 1) : std::string();
}

}  // namespace Detail

}  // namespace Jex
