// The cloud's replies the direct client reads (token, registration) and the masking of the
// secrets they quote, on arbitrary text: each ends in a value or the library's exception, and
// a masked quote never holds a value the masking was asked to hide.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessel_client/jex_client_direct.h"
#include "tessel_client/json.h"
#include "tessel_client/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    tessel::GlobalSettings.logFunction = [](const char*, void*) {};
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)tessel::ParseAuthorizationResponse(text);
  } catch (const tessel::JexErrorException&) {
  }
  try {
    tessel::AgentRegistrationResult result;
    tessel::ParseRegistrationResponse(text, result);
  } catch (const tessel::JexErrorException&) {
  }
  // A marker value planted after the key must not survive the masking.
  std::string planted = text + "\"client_secret\":\"PLANTED-VALUE\"";
  if (tessel::MaskJsonSecrets(planted, {"client_secret"}).find("PLANTED-VALUE") != std::string::npos &&
      text.find("PLANTED-VALUE") == std::string::npos)
    std::abort();
  (void)tessel::SanitizeUrl(text);
  return 0;
}
