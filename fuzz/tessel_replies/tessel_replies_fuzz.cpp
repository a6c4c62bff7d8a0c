// Every reader of the agent's reply bodies on arbitrary text, the error-body reader included:
// each ends in a value or the library's exception, never in a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel_client/jex_exception.h"
#include "tessel_client/replies.h"
#include "tessel_client/reply_errors.h"
#include "tessel_client/settings.h"

namespace {

template <class F>
void Try(F f) {
  try {
    (void)f();
  } catch (const tessel::JexErrorException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    tessel::GlobalSettings.logFunction = [](const char*, void*) {};
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  Try([&] { return tessel::parseJSON(text); });
  Try([&] { return tessel::ParseLocation(text); });
  Try([&] { return tessel::ParseStatus(text); });
  Try([&] { return tessel::ParseServerId(text); });
  Try([&] { return tessel::ParseRegistration(text); });
  Try([&] { return tessel::ParseZmqGateway(text); });
  Try([&] { return tessel::ParseEnv(text); });
  Try([&] { return tessel::ParseProxy(text); });
  Try([&] { return tessel::ParseToken(text); });
  Try([&] { return tessel::ParseClientCredentials(text); });
  Try([&] { return tessel::GetTempPath(text); });
  tessel::JexResponse reply;
  reply.status = 503;
  reply.body = text;
  reply.headers = {"HTTP/1.1 503 Service Unavailable", "Content-Type: application/json", ""};
  (void)tessel::ParseErrorResponse(reply);
  (void)tessel::JexErrorException(reply).ToJexError();
  try {
    (void)tessel::Base64UrlDecode(text);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
