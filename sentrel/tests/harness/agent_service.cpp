/*
 * Starts the program against the fake agent and finds out where it listens. The configuration asks
 * for port 0, so the system picks a free port, and the test learns it from the body the program
 * PUTs to the agent, which AnnouncedPort waits for and parses.
 */
#include "sentrel/tests/harness/agent_service.h"

#include <fstream>
#include <regex>
#include <thread>

namespace sentrel::harness {

const std::string& WriteListenAnyConfig(const std::string& dir) {
  std::ofstream(dir + "/monitoring.yaml") << "listen:\n  http: 127.0.0.1:0\n";
  return dir;
}

namespace {
std::vector<std::string> AgentEnv(const testpeers::agent::FakeAgent& agent, const std::string& dir,
                                  std::vector<std::string> env) {
  // The caller's entries come after these in the list.
  env.insert(env.begin(),
             {"AGENT_LOCATION=" + agent.Location(), "AGENT_UNIT_CFG_DIR=" + dir, "AGENT_UNIT_LOG_DIR=" + dir});
  return env;
}
}  // namespace

// The configuration is written while the arguments of proc_ are evaluated, so it exists before the
// process starts.
AgentService::AgentService(const std::string& bin, const testpeers::agent::FakeAgent& agent, const std::string& dir,
                           std::vector<std::string> env, std::vector<std::string> args)
    : proc_(bin, WriteListenAnyConfig(dir), AgentEnv(agent, dir, std::move(env)), std::move(args)) {}

int AnnouncedPort(const testpeers::agent::FakeAgent& agent, std::size_t n, std::chrono::milliseconds timeout) {
  const std::string path = "/api/agent/v1/units/monitoring";
  if (!agent.WaitFor("PUT", path, n, timeout)) return 0;
  // The request is recorded before it is answered.
  for (int i = 0; i < 1000 && agent.Ready().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // n counts from 1: the second start's announcement is at index 1.
  const auto put = agent.Requests("PUT", path).at(n - 1);
  std::smatch m;
  static const std::regex re(R"re(^\{"location":"http://localhost:(\d+)"\}$)re");
  if (!std::regex_match(put.body, m, re)) return 0;
  return std::stoi(m[1]);
}

}  // namespace sentrel::harness
