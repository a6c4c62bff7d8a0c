// The token reader and the whole verifier on arbitrary header text: any input must end in a
// value or an error, never in a crash, a leak or a hang; and the tree-less reader must read
// every text as the document-tree reader does. The input is tried as it is and, to reach the
// JSON reader at once, as the claims segment of a token.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sentrel/idp_token/idp_token.h"
#include "sentrel/idp_token/testing/reference_reader.h"
#include "testpeers/pki/pki.h"

namespace {

using nlohmann::json;

struct FixedLoader : sentrel::idp_token::JwksLoader {
  std::vector<json> keys;
  sentrel::Result<std::vector<json>> GetJwks() override { return keys; }
};

sentrel::idp_token::Parser& TheParser() {
  static std::shared_ptr<sentrel::idp_token::Parser> p = [] {
    static testpeers::pki::Key k = testpeers::pki::Key::Rsa(1024);
    auto loader = std::make_shared<FixedLoader>();
    loader->keys = {json{{"kty", "RSA"}, {"kid", "k1"}, {"n", k.JwkN()}, {"e", k.JwkE()}},
                    json{{"kty", "EC"}, {"kid", "e"}}};
    sentrel::idp_token::ParserConfig cfg;
    cfg.Now = [] { return int64_t{1'800'000'000}; };
    // A key id the set lacks waits for the next fetch the interval allows; the set is in memory.
    cfg.MinFetchInterval = std::chrono::milliseconds(0);
    auto parser = *sentrel::idp_token::NewParser(cfg);
    parser->SetTrustedIssuer("iss", loader);
    return parser;
  }();
  return *p;
}

void Agree(const std::string& token) {
  std::string diff = sentrel::idp_token::reference::Compare(sentrel::idp_token::ParseUnverified(token),
                                                            sentrel::idp_token::reference::ParseUnverified(token));
  if (!diff.empty()) {
    std::fprintf(stderr, "readers differ (%s) on %s\n", diff.c_str(), token.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Agree(text);
  Agree("eyJhbGciOiJSUzI1NiJ9." + sentrel::idp_token::reference::EncodeSegment(text) + ".c2ln");
  Agree(sentrel::idp_token::reference::EncodeSegment(text) + ".e30.c2ln");
  (void)TheParser().Parse(text);
  return 0;
}
