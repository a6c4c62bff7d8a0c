// cloud_platform: the cloud platform's REST API as a program, for the sandbox.
//   cloud_platform [--token TOKEN]... [--trust-key PUBLIC_PEM] [--cert PEM --key PEM] [--port N]
// Accepts the tokens given and those the trusted key signed. Prints "port=N" and serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>

#include "testpeers/cloud_platform/cloud_platform.h"
#include "testpeers/loopback/loopback.h"

int main(int argc, char** argv) {
  testpeers::cloud_platform::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--token" && more) {
      o.acceptedTokens.insert(argv[++i]);
    } else if (a == "--trust-key" && more) {
      o.trustedKeyPem = testpeers::loopback::ReadFile(argv[++i]);
    } else if (a == "--cert" && more) {
      o.certPem = testpeers::loopback::ReadFile(argv[++i]);
    } else if (a == "--key" && more) {
      o.keyPem = testpeers::loopback::ReadFile(argv[++i]);
    } else if (a == "--port" && more) {
      o.port = std::stoi(argv[++i]);
    } else {
      std::cerr << "usage: cloud_platform [--token TOKEN]... [--trust-key PUBLIC_PEM] [--cert PEM --key PEM] "
                   "[--port N]\n";
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testpeers::cloud_platform::CloudPlatform platform(o);
  std::cout << "port=" << platform.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  platform.Stop();
  return 0;
}
