// The tests' peer in a process of its own:
//   xpc_test_peer server PATH   serves the test interface on PATH, prints "ready", runs until
//   killed xpc_test_peer whoami PATH   asks the server at PATH (which must run as root) who we are
//   and
//                               prints "PID UID GID"; exit status 1 when the call fails
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "standin/xpc/listener.h"
#include "standin/xpc/testing/test_interface.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1], path = argv[2];
  if (mode == "server") {
    auto listener = Xpc::Listener::ForSocketPath(path, 0666);
    listener->SetDelegate(XpcTest::AcceptAll);
    std::string error;
    if (!listener->Resume(error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode == "whoami") {
    auto c = Xpc::Connection::ToSocketPath(path, true);
    c->SetRemoteInterface(XpcTest::ServerInterface());
    c->Resume();
    auto r = c->RemoteObjectProxy()->CallAndWait("whoami", {}, std::chrono::seconds(10));
    if (!r.ok()) {
      std::printf("failed: %s\n", r.error->AsDictionary().at("description").AsText().c_str());
      return 1;
    }
    std::printf("%lld %lld %lld\n", static_cast<long long>(r.values[0].AsInt()),
                static_cast<long long>(r.values[1].AsInt()), static_cast<long long>(r.values[2].AsInt()));
    return 0;
  }
  return 2;
}
