// storage_server: the storage server test peer as a program, for end-to-end tests, the sandbox
// and the benchmarks.
//   storage_server --root DIR (--ca FILE --cert FILE --key FILE | --make-pki [--account NAME])
//                  [--host H] [--port N]
// With --make-pki it first makes a test CA, a server certificate for 127.0.0.1 and localhost and
// a client certificate for the account (default "sandbox") into DIR/pki (keys 0600). It writes
// DIR/port, prints "port=N", and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testpeers/pki/pki.h"
#include "testpeers/storage_server/storage_server.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  testpeers::storage::Options o;
  std::string ca, cert, key, account = "sandbox";
  bool make_pki = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    try {
      if (a == "--root")
        o.root = next();
      else if (a == "--ca")
        ca = next();
      else if (a == "--cert")
        cert = next();
      else if (a == "--key")
        key = next();
      else if (a == "--host")
        o.host = next();
      else if (a == "--port")
        o.port = std::stoi(next());
      else if (a == "--account")
        account = next();
      else if (a == "--make-pki")
        make_pki = true;
      else
        throw std::runtime_error("unknown argument " + a);
    } catch (const std::exception& e) {
      std::cerr << "storage_server: " << e.what() << "\n"
                << "usage: storage_server --root DIR (--ca F --cert F --key F | --make-pki "
                   "[--account NAME]) [--host H] [--port N]\n";
      return 2;
    }
  }
  if (o.root.empty() || (!make_pki && (ca.empty() || cert.empty() || key.empty()))) {
    std::cerr << "storage_server: --root and either --make-pki or --ca, --cert and --key are needed\n";
    return 2;
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    if (make_pki) {
      namespace pki = testpeers::pki;
      std::string dir = o.root + "/pki";
      mkdir(o.root.c_str(), 0700);
      mkdir(dir.c_str(), 0700);
      pki::Cert c = pki::MakeCA("Storage Test CA");
      pki::Cert s = pki::MakeLeaf(c, "localhost", {"localhost"}, {"127.0.0.1"});
      pki::Cert u = pki::MakeLeaf(c, account, {}, {});
      pki::WriteFile(dir + "/ca.pem", c.pem);
      pki::WriteFile(dir + "/server.pem", s.pem);
      pki::WriteFile(dir + "/server.key", s.key.PrivatePkcs8Pem());
      pki::WriteFile(dir + "/client.pem", u.pem + u.key.PrivatePkcs8Pem());
      ca = dir + "/ca.pem";
      cert = dir + "/server.pem";
      key = dir + "/server.key";
    }
    o.caPem = Slurp(ca);
    o.certPem = Slurp(cert);
    o.keyPem = Slurp(key);
    testpeers::storage::StorageServer server(o);
    testpeers::pki::WriteFile(o.root + "/port", std::to_string(server.Port()) + "\n");
    std::cout << "port=" << server.Port() << "\ncontrol=" << server.ControlSocket() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "storage_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
