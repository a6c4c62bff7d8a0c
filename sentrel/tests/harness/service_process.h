#pragma once
// What the tests that run the sentrel program share: the program as a child process in a
// working folder of its own (a testkit::TempDir), plain HTTP calls to it, reading what it
// wrote, and a network of the test's own for the fixed development port.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/httpx/httpx.h"

namespace sentrel::harness {

std::string Slurp(const std::string& path);
// How often `needle` occurs in `text`.
int CountOf(const std::string& text, std::string_view needle);

// Moves the calling process (and the children it starts later) into a network namespace of
// its own with its loopback up, so that a fixed port is private to it; false when the
// machine allows none.
bool EnterPrivateNetwork();

struct Reply {
  int status = 0;
  std::string body;
};

// One keep-alive client; -1 as status when the call itself failed (the body says why).
class Http {
 public:
  Http();
  Reply Call(int port, const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "");
  Reply Get(int port, const std::string& target, const std::string& token = "") {
    return Call(port, "GET", target, "", token);
  }

 private:
  std::shared_ptr<httpx::Client> client_;
};

// `bin` run with `args` in `dir`, its standard output appended to dir/stdout.txt and its
// standard error to dir/stderr.txt. The environment is `env` plus PATH and the sanitizers'
// options; the process is killed with the object unless it has been waited for.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& bin, const std::string& dir, std::vector<std::string> env,
                 std::vector<std::string> args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The exit code (128 + signal when killed), or -1 when it still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGINT, then Wait. The service takes the interrupt over only at the very end of its
  // start-up, after it has announced itself: the signal waits (at most `timeout`) until the
  // process catches it, so that it stops in order rather than the default way.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();
  pid_t pid() const { return pid_; }
  // What the process printed on standard output, and on standard error.
  std::string Output() const;
  std::string Errors() const;
  // Both, and what it wrote to its log file.
  std::string OutputAndLog() const;
  // Waits until standard output holds `needle`; false after `timeout`.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace sentrel::harness
