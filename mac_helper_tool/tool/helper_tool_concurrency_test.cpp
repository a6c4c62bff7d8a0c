// Many clients at once on one root instance while its agent keeps registering again: every
// call is answered, and the tables end as the last calls left them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "mac_helper_tool/tool/helper_tool.h"
#include "mac_helper_tool/tool/testing/domain_store.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;
namespace M = Harbrix::Method;

// A connection to the helper at the path, speaking its protocol.
std::shared_ptr<Xpc::Connection> ConnectTo(const std::string& path) {
  auto c = Xpc::Connection::ToSocketPath(path, false);
  c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  c->Resume();
  return c;
}

// Settings for one instance of either role. The socket is where the instance itself listens; root
// is where an agent connects to register, and the root instance is simply given its own path
// there. Both instances take their domains from the same store.
Harbrix::HelperTool::Settings SettingsFor(bool root_role, const std::string& socket, const std::string& root,
                                          const HelperTesting::DomainStore& store) {
  Harbrix::HelperTool::Settings s;
  s.domains = store.Domains();
  s.root_role = root_role;
  s.own_uid = getuid();
  // Both instances run in this one process, so the agent is given a pid of its own to keep the two
  // apart.
  s.own_pid = root_role ? getpid() : 4242;
  s.peer_allowed = [](pid_t, uid_t) { return true; };
  // The paths are captured by copy, because the settings and their callbacks outlive the
  // references passed to this function.
  s.make_listener = [socket] { return Xpc::Listener::ForSocketPath(socket, 0600); };
  s.connect_to_root = [root] { return Xpc::Connection::ToSocketPath(root, false); };
  return s;
}

TEST(HelperToolConcurrency, ClientsObserversAndRegistrationsAtOnce) {
  XpcTest::TempFolder dir;
  const std::string root_path = dir / "root.sock";
  HelperTesting::DomainStore store(dir.Path());
  Harbrix::HelperTool root(SettingsFor(true, root_path, root_path, store));
  Harbrix::HelperTool agent(SettingsFor(false, dir / "agent.sock", root_path, store));
  std::string error;
  ASSERT_TRUE(root.Start(error)) << error;
  ASSERT_TRUE(agent.Start(error)) << error;

  // Every call below finds the agent registered.
  const auto registered_by = std::chrono::steady_clock::now() + 10s;
  while (root.AgentCount() == 0 && std::chrono::steady_clock::now() < registered_by) std::this_thread::sleep_for(1ms);
  // No thread has been started yet, so a failed assertion may still return from the test. Further
  // down, leaving with a joinable std::thread would end the whole process.
  ASSERT_EQ(root.AgentCount(), 1u);
  std::atomic<bool> stop{false};
  // Replaces the agent's registration about once a millisecond for as long as the clients run, so
  // that forwarded calls keep meeting a change of connection.
  std::thread renew([&] {
    while (!stop.load()) {
      agent.Register();
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kClients = 8, kRounds = 40;
  std::atomic<int> answered{0}, events{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      auto c = ConnectTo(root_path);
      auto helper = c->RemoteObjectProxy();
      auto observer = std::make_shared<Xpc::MethodTable>();
      observer->On(M::kDidReceiveUpdateEvent, [&](Xpc::Values&, Xpc::ReplyHandle) { events.fetch_add(1); });
      // Every client registers its observer under the same uid and pid, so the registrations
      // replace one another instead of adding up.
      const Value uid = Value::Int(getuid()), pid = Value::Int(getpid());
      for (int i = 0; i < kRounds; ++i) {
        bool ok = helper
                      ->CallAndWait(M::kRegisterUpdateObserver,
                                    {Value::LocalObject(observer), Value::String("viewer"), pid, uid}, 10s)
                      .ok();
        // Send returns something that tests true on failure, hence the negation. It waits for no
        // reply, so this says only that the event was sent.
        const bool sent = !helper->Send(M::kSendUpdateEvent, {Value::String("e"), Value::MakeDictionary({}), uid});
        auto pids = helper->CallAndWait(M::kGetProcessIdentifiers, {uid}, 10s);
        auto removed = helper->CallAndWait(M::kRemoveDomain, {uid}, 10s);
        // The agent's own answer, also for a call that was with it while it registered again.
        if (ok && sent && pids.ok() && removed.ok() && removed.values[0].IsNull()) answered.fetch_add(1);
      }
      c->Invalidate();
    });
  }
  // The clients are joined before the renewing stops, so that even their last calls run against a
  // changing registration.
  for (auto& t : clients) t.join();
  stop = true;
  renew.join();
  // A round counts only when all its calls succeeded, so the full 8 * 40 = 320 means that no call
  // was lost or answered for by the root instance.
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_EQ(root.AgentCount(), 1u);
  // One shared uid and pid leave one entry at most. None is accepted too, as the clients have
  // invalidated their connections by now.
  EXPECT_LE(root.Observers().CountFor(getuid()), 1u);
  agent.Stop();
  root.Stop();
}

// An agent whose answers come at random times around the forward bound, to many callers at
// once: each call is answered once, by the agent or for it, whichever came first.
TEST(HelperToolConcurrency, AnswersRacingTheForwardBoundReachEachCallerOnce) {
  XpcTest::TempFolder dir;
  const std::string root_path = dir / "root.sock";
  HelperTesting::DomainStore store(dir.Path());
  auto settings = SettingsFor(true, root_path, root_path, store);
  // The agent's pauses run from 0 to 59 ms, so a bound of 30 ms falls in the middle and both
  // outcomes occur.
  settings.forward_bound = 30ms;
  Harbrix::HelperTool root(std::move(settings));
  std::string error;
  ASSERT_TRUE(root.Start(error)) << error;

  std::mutex m;
  std::vector<std::thread> answering;
  std::atomic<int> received{0};
  std::atomic<unsigned> seed{1};
  auto agent = std::make_shared<Xpc::MethodTable>();
  agent->On(M::kRemoveDomain, [&](Xpc::Values&, Xpc::ReplyHandle reply) {
    // The pauses follow a fixed sequence: 1, 8, 15 and so on to 57, then 64 % 60 = 4. Since 7 and
    // 60 share no factor, 60 calls in a row give each pause once.
    const auto pause = std::chrono::milliseconds(seed.fetch_add(7) % 60);
    std::lock_guard<std::mutex> l(m);
    // The reply is moved into a thread of its own, so the handler returns at once and one call's
    // pause does not delay the next call.
    answering.emplace_back([pause, reply = std::move(reply)]() mutable {
      std::this_thread::sleep_for(pause);
      reply.Reply({Value()});
    });
    // Counted after the thread is in the vector, so whoever sees the full count also finds every
    // thread to join.
    received.fetch_add(1);
  });
  auto registration = ConnectTo(root_path);
  ASSERT_TRUE(registration->RemoteObjectProxy()
                  ->CallAndWait(M::kAddAgent, {Value::LocalObject(agent), Value::Int(getuid())}, 10s)
                  .ok());

  constexpr int kClients = 8, kRounds = 20;
  std::atomic<int> by_agent{0}, for_agent{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      auto c = ConnectTo(root_path);
      for (int i = 0; i < kRounds; ++i) {
        auto r = c->RemoteObjectProxy()->CallAndWait(M::kRemoveDomain, {Value::Int(getuid())}, 10s);
        // The agent replies with a null value, while the root instance puts an error there when it
        // answers for the agent. The first value therefore tells who answered.
        if (r.ok() && r.values[0].IsNull())
          by_agent.fetch_add(1);
        else if (r.ok() && Harbrix::ErrorDescription(r.values[0]) == Harbrix::kAgentNotAnswering)
          for_agent.fetch_add(1);
        else
          other.fetch_add(1);
      }
      c->Invalidate();
    });
  }
  for (auto& t : clients) t.join();
  // A call answered for by the bound may still be on its way to the agent.
  const auto all_in_by = std::chrono::steady_clock::now() + 10s;
  // The handler adds to the vector as long as calls arrive, so the joining below has to wait until
  // all 8 * 20 = 160 are in.
  while (received.load() < kClients * kRounds && std::chrono::steady_clock::now() < all_in_by)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(received.load(), kClients * kRounds);
  {
    std::lock_guard<std::mutex> l(m);
    // Joining under the lock cannot deadlock, because the answering threads never take this mutex.
    for (auto& t : answering) t.join();
  }
  EXPECT_EQ(by_agent.load() + for_agent.load(), kClients * kRounds);
  EXPECT_EQ(other.load(), 0);
  registration->Invalidate();
  root.Stop();
}

}  // namespace
