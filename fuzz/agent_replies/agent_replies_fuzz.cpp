// What the agent hands the client outside of HTTP framing: its service info file (YAML) and
// the keys of its key set (JSON Web Keys), on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/idp_token/idp_token.h"
#include "sentrel/jex/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sentrel::jex::ParseServiceInfo(text);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    (void)sentrel::idp_token::RsaKeyFromJwk(j);
    if (j.is_object() && j.contains("keys") && j["keys"].is_array())
      for (const auto& k : j["keys"]) (void)sentrel::idp_token::RsaKeyFromJwk(k);
  }
  return 0;
}
