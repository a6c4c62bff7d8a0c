#pragma once
// The sentrel program against the fake agent: a working folder that is also its configuration
// and log folder, with a configuration that listens on a free port, and the port the program
// announced to the agent.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/service_process.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel::harness {

// Writes dir/monitoring.yaml: listen on 127.0.0.1, port 0. Returns dir.
const std::string& WriteListenAnyConfig(const std::string& dir);

// `bin` started in `dir` against `agent`; `env` is added to the agent's location and the
// configuration and log folders.
class AgentService {
 public:
  AgentService(const std::string& bin, const testpeers::agent::FakeAgent& agent, const std::string& dir,
               std::vector<std::string> env = {}, std::vector<std::string> args = {});
  ServiceProcess& proc() { return proc_; }
  pid_t pid() const { return proc_.pid(); }
  // The exit code, or -1 when the process still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return proc_.Wait(timeout); }
  int Stop() { return proc_.Stop(); }
  void Kill() { proc_.Kill(); }
  // Standard output and error, and the log file.
  std::string Logs() const { return proc_.OutputAndLog(); }

 private:
  ServiceProcess proc_;
};

// The port of the n-th readiness announcement the agent answered; 0 when none came in time or
// its body was not {"location":"http://localhost:<port>"}.
int AnnouncedPort(const testpeers::agent::FakeAgent& agent, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace sentrel::harness
