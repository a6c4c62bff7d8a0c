// A per-user instance of the helper in the test's own process, listening on a socket in a
// fresh folder, and a client of it; with the one fake agent of the test program, whose
// folder is the agent home of the process's shared agent client.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mac_helper_tool/tool/helper_protocol.h"
#include "mac_helper_tool/tool/helper_tool.h"
#include "standin/xpc/testing/temp_folder.h"
#include "testpeers/agent/fake_agent.h"

namespace HelperTesting {

// One for the whole program, made before the first test: the shared agent client, once made,
// stays bound to it. It is stopped after the last test, before the process's own clean-up
// runs, so that none of its threads is still at work then.
class AgentEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    agent = std::make_unique<testpeers::agent::FakeAgent>();
    setenv("TESSEL_HOME", agent->DataDir().c_str(), 1);
  }
  void TearDown() override { agent.reset(); }
  std::unique_ptr<testpeers::agent::FakeAgent> agent;
};

inline AgentEnvironment* const kAgentEnvironment =
    static_cast<AgentEnvironment*>(::testing::AddGlobalTestEnvironment(new AgentEnvironment));

inline testpeers::agent::FakeAgent& Agent() { return *kAgentEnvironment->agent; }

class PerUserInstance {
 public:
  PerUserInstance() {
    Harbrix::HelperTool::Settings s;
    s.root_role = false;
    s.own_uid = getuid();
    s.own_pid = getpid();
    s.peer_allowed = [](pid_t) { return true; };
    const std::string socket = dir_ / "agent.sock";
    s.make_listener = [socket] { return Xpc::Listener::ForSocketPath(socket, 0600); };
    // No root instance to register with.
    s.connect_to_root = [] { return std::shared_ptr<Xpc::Connection>(); };
    tool_ = std::make_unique<Harbrix::HelperTool>(std::move(s));
    std::string error;
    EXPECT_TRUE(tool_->Start(error)) << error;
  }
  ~PerUserInstance() {
    for (auto& c : connections_) c->Invalidate();
    tool_->Stop();
  }

  Xpc::CallResult Call(const char* method, Xpc::Values args,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto c = Xpc::Connection::ToSocketPath(dir_ / "agent.sock", false);
    c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
    c->Resume();
    connections_.push_back(c);
    return c->RemoteObjectProxy()->CallAndWait(method, std::move(args), limit);
  }

 private:
  XpcTest::TempFolder dir_;
  std::unique_ptr<Harbrix::HelperTool> tool_;
  std::vector<std::shared_ptr<Xpc::Connection>> connections_;
};

}  // namespace HelperTesting
