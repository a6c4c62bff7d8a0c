// account_service: the account web service's stand-in as a program, for benchmarks and the
// sandbox.
//   account_service --cert PEM --key PEM --secret-file FILE [--port N] [--account
//   EMAIL:PASSWORD]... [--redirect-url URL]
// Prints "port=N" and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>
#include <string>

#include "testpeers/account_service/account_service.h"
#include "testpeers/loopback/loopback.h"

int main(int argc, char** argv) {
  testpeers::account_service::Options o;
  std::vector<std::pair<std::string, std::string>> accounts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that comes last without its value matches no branch and ends in the usage text
    // with status 2.
    const bool more = i + 1 < argc;
    if (a == "--cert" && more)
      o.certPem = testpeers::loopback::ReadFile(argv[++i]);
    else if (a == "--key" && more)
      o.keyPem = testpeers::loopback::ReadFile(argv[++i]);
    else if (a == "--secret-file" && more)
      o.secret = testpeers::loopback::ReadFile(argv[++i]);
    else if (a == "--port" && more)
      o.port = std::stoi(argv[++i]);
    else if (a == "--redirect-url" && more)
      o.redirectUrl = argv[++i];
    else if (a == "--account" && more) {
      const std::string v = argv[++i];
      // Splits at the first colon, so the password may contain more of them: a@b:c:d gives a@b and
      // c:d. Without a colon the whole text is the address and the password is empty.
      const auto colon = v.find(':');
      accounts.emplace_back(v.substr(0, colon), colon == std::string::npos ? "" : v.substr(colon + 1));
    } else {
      std::cerr << "usage: account_service --cert PEM --key PEM --secret-file FILE [--port N] "
                   "[--account EMAIL:PASSWORD]... [--redirect-url URL]\n";
      return 2;
    }
  }
  if (o.certPem.empty() || o.keyPem.empty() || o.secret.size() != 9) {
    std::cerr << "account_service: a certificate, a key and a 9-byte secret file are required\n";
    return 2;
  }
  // A client that goes away during a reply should cause a failed write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, so the defaults are restored in case the parent
  // had changed them.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the service exists because new threads inherit the mask; otherwise a signal
  // could end the process in one of them and not reach sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testpeers::account_service::AccountService service(o);
  for (const auto& [email, password] : accounts) service.AddAccount(email, {password});
  // endl flushes, so a parent reading through a pipe learns the port at once.
  std::cout << "port=" << service.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  service.Stop();
  return 0;
}
