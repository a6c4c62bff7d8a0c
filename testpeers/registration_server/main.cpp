// registration_server: a data center's registration server as a program, for benchmarks and
// the sandbox.
//   registration_server --cert PEM --key PEM --client-id TEXT [--port N] [--storage-ca-out FILE]
//                       [--datacenter-address HOST:PORT]
// Prints "port=N" and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>

#include "testpeers/loopback/loopback.h"
#include "testpeers/pki/pki.h"
#include "testpeers/registration_server/registration_server.h"

int main(int argc, char** argv) {
  testpeers::registration_server::Options o;
  std::string caOut;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--cert" && more) {
      o.certPem = testpeers::loopback::ReadFile(argv[++i]);
    } else if (a == "--key" && more) {
      o.keyPem = testpeers::loopback::ReadFile(argv[++i]);
    } else if (a == "--client-id" && more) {
      o.clientId = argv[++i];
    } else if (a == "--port" && more) {
      o.port = std::stoi(argv[++i]);
    } else if (a == "--datacenter-address" && more) {
      o.datacenterAddress = argv[++i];
    } else if (a == "--storage-ca-out" && more) {
      caOut = argv[++i];
    } else {
      std::cerr << "usage: registration_server --cert PEM --key PEM --client-id TEXT [--port N] "
                   "[--storage-ca-out FILE] [--datacenter-address HOST:PORT]\n";
      return 2;
    }
  }
  if (o.certPem.empty() || o.keyPem.empty() || o.clientId.empty()) {
    std::cerr << "registration_server: a certificate, a key and a client id are required\n";
    return 2;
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
  testpeers::registration_server::RegistrationServer server(o);
  if (!caOut.empty()) testpeers::pki::WriteFile(caOut, server.StorageCaPem());
  std::cout << "port=" << server.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
