// direct_cloud: the cloud side of the agent client's direct mode as a program.
//   direct_cloud [--port N] [--tls]
// Prints its location and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>

#include "testpeers/direct_cloud/direct_cloud.h"

int main(int argc, char** argv) {
  testpeers::direct_cloud::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = std::stoi(argv[++i]);
    } else if (a == "--tls") {
      o.tls = true;
    } else {
      std::cerr << "usage: direct_cloud [--port N] [--tls]\n";
      return 2;
    }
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
  testpeers::direct_cloud::DirectCloud cloud(o);
  std::cout << cloud.Location() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  cloud.Stop();
  return 0;
}
