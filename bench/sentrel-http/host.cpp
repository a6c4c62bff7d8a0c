// Runs the service for the HTTP benchmark: `bench_sentrel_host ADDRESS`. The stand-in
// verifier grants every bearer token, and the protection service counts as installed, so
// the long-poll route is there. Ends on SIGINT like the service.

#include <unistd.h>

#include <iostream>

#include "sentrel/cmd/sentrel/app.h"

namespace {
class GrantAll : public sentrel::tokenverify::TokenVerifier {
 public:
  sentrel::Result<sentrel::tokenverify::ScopeVerifyStatus> VerifyToken(
      std::string_view, const sentrel::tokenverify::ScopeCallback& cb) override {
    return cb ? cb("bench", "monitoring", "/", "viewer") : sentrel::tokenverify::kScopeGranted;
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_sentrel_host ADDRESS\n";
    return 2;
  }
  static sentrel::app::App app;
  app.tokenVerifier = std::make_shared<GrantAll>();
  app.qrxInstalledOverride = [] { return sentrel::Result<bool>(true); };
  app.listenOverride = argv[1];
  app.requestLineLogsOverride = false;
  int code = app.Main({"-dev"});
  ::_exit(code);
}
