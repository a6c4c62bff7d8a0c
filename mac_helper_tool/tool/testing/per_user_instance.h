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
#include <thread>
#include <vector>

#include "mac_helper_tool/protocol/helper_protocol.h"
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

// The per-user instance alone, or behind a root instance it registers with, so that calls
// made to the root instance are forwarded to it.
class PerUserInstance {
 public:
  explicit PerUserInstance(bool behind_root = false) {
    if (behind_root) root_ = Make(true, RootSocket());
    agent_ = Make(false, dir_ / "agent.sock");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (root_ && root_->AgentCount() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (root_) {
      EXPECT_EQ(root_->AgentCount(), 1u);
    }
  }
  ~PerUserInstance() {
    for (auto& c : connections_) c->Invalidate();
    agent_->Stop();
    if (root_) root_->Stop();
  }

  // A call to the per-user instance, or to the root instance when there is one.
  Xpc::CallResult Call(const char* method, Xpc::Values args,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto c = Xpc::Connection::ToSocketPath(root_ ? RootSocket() : dir_ / "agent.sock", false);
    c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
    c->Resume();
    connections_.push_back(c);
    return c->RemoteObjectProxy()->CallAndWait(method, std::move(args), limit);
  }

 private:
  std::string RootSocket() const { return dir_ / "root.sock"; }
  std::unique_ptr<Harbrix::HelperTool> Make(bool root_role, const std::string& socket) {
    Harbrix::HelperTool::Settings s;
    s.root_role = root_role;
    s.own_uid = getuid();
    s.own_pid = getpid();
    s.peer_allowed = [](pid_t, uid_t) { return true; };
    s.make_listener = [socket] { return Xpc::Listener::ForSocketPath(socket, 0600); };
    const std::string root = RootSocket();
    const bool registers = !root_role && root_;
    s.connect_to_root = [root, registers] {
      return registers ? Xpc::Connection::ToSocketPath(root, false) : std::shared_ptr<Xpc::Connection>();
    };
    auto tool = std::make_unique<Harbrix::HelperTool>(std::move(s));
    std::string error;
    EXPECT_TRUE(tool->Start(error)) << error;
    return tool;
  }

  XpcTest::TempFolder dir_;
  std::unique_ptr<Harbrix::HelperTool> root_;
  std::unique_ptr<Harbrix::HelperTool> agent_;
  std::vector<std::shared_ptr<Xpc::Connection>> connections_;
};

}  // namespace HelperTesting
