// The token decoder and the whole check on arbitrary token text, and the key-set reader on
// arbitrary key sets, behind the flat interface's barrier: every input ends in success or an
// error record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel_client/jex_error.h"
#include "tessel_client/settings.h"
#include "tessel_client/token.h"
#include "testpeers/pki/pki.h"

namespace {

uint8_t GrantAll(const char*, const char*, const char*, const char*, void*) { return 1; }

const std::string& KeySet() {
  static const std::string set = [] {
    testpeers::pki::Key k = testpeers::pki::Key::Rsa(1024);
    return "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k1\",\"n\":\"" + k.JwkN() + "\",\"e\":\"" + k.JwkE() +
           "\"},{\"kty\":\"EC\",\"kid\":\"e\"}]}";
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    tessel::GlobalSettings.logFunction = [](const char*, void*) {};
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  jex_error_free(tessel::HandleErrors([&] {
    tessel::DecodedToken d = tessel::DecodeToken(text);
    tessel::PublicKey key = tessel::GetKey(KeySet(), tessel::KeyIdOf(d));
    tessel::ValidateToken(d, key);
    tessel::VerifyToken(d, GrantAll, nullptr);
  }));
  jex_error_free(tessel::HandleErrors([&] {
    tessel::DecodedToken d = tessel::DecodeToken(text);
    tessel::VerifyToken(d, GrantAll, nullptr);
  }));
  for (const char* kid : {"", "k1"})
    jex_error_free(tessel::HandleErrors([&] {
      tessel::PublicKey key = tessel::GetKey(text, kid);
      (void)key;
    }));
  return 0;
}
