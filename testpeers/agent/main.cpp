// fake_agent: the fake local agent as a program, for end-to-end tests and the sandbox.
//   fake_agent --data-dir DIR [--port N] [--no-protection-service] [--registration-server URL]
//              [--tenant ID] [--signing-key PEM]
// Writes DIR/location and DIR/viewer.token (0600), prints them, and serves until SIGINT or
// SIGTERM. The registration names URL as its server (and ID as its tenant, which the global
// tokens then carry); PEM is the file of the key that signs the tokens.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "testpeers/agent/fake_agent.h"
#include "testpeers/loopback/loopback.h"
#include "testpeers/pki/pki.h"

int main(int argc, char** argv) {
  testpeers::agent::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc)
      o.dataDir = argv[++i];
    else if (a == "--port" && i + 1 < argc)
      o.tcpPort = std::stoi(argv[++i]);
    else if (a == "--no-protection-service")
      o.protectionService = false;
    else if (a == "--registration-server" && i + 1 < argc)
      o.registrationServer = argv[++i];
    else if (a == "--tenant" && i + 1 < argc)
      o.tenant = argv[++i];
    else if (a == "--signing-key" && i + 1 < argc) {
      o.signingKeyPem = testpeers::loopback::ReadFile(argv[++i]);
      if (o.signingKeyPem.empty()) {
        std::cerr << "fake_agent: cannot read " << argv[i] << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: fake_agent --data-dir DIR [--port N] [--no-protection-service] "
                   "[--registration-server URL] [--tenant ID] [--signing-key PEM]\n";
      return 2;
    }
  }
  if (o.dataDir.empty()) {
    std::cerr << "fake_agent: --data-dir is required\n";
    return 2;
  }
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testpeers::agent::FakeAgent agent(o);
  std::string token = agent.MintRole("viewer");
  testpeers::pki::WriteFile(o.dataDir + "/viewer.token", token + "\n");
  testpeers::pki::WriteFile(o.dataDir + "/location", agent.Location() + "\n");
  std::cout << "location=" << agent.Location() << "\nsocket=" << agent.SocketPath() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  agent.Stop();
  return 0;
}
