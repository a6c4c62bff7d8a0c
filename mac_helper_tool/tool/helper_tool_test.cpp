/*
 * Runs a root instance and per-user agents of the helper inside the test process and checks what
 * clients get back over real sockets. A client calls the root instance, which forwards per-user
 * work to the agent registered for the uid, or answers itself when there is none or it stays
 * silent past the forward bound. A shared fixture starts the root instance, opens the client
 * connections and closes them at the end; derived fixtures shorten one time limit first. Handlers
 * run on other threads, so tests share state through mutexes and atomics and poll with deadlines.
 */
#include "mac_helper_tool/tool/helper_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "mac_helper_tool/tool/per_user_work.h"
#include "mac_helper_tool/tool/testing/domain_store.h"
#include "standin/workspace/workspace.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;
namespace M = Harbrix::Method;

// Differs from the pid the root instance is given, so a reply with process ids shows which
// instance filled in which place.
constexpr pid_t kAgentPid = 777;

// A root instance and, on demand, a per-user instance in this process, each on its own
// socket in a fresh folder; every peer passes the peer check.
class HelperInstances : public ::testing::Test {
 protected:
  // Builds an instance from the fixture's current values and starts it. The bounds are copied
  // here, so changing them later has no effect on it. Start is checked with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::unique_ptr<Harbrix::HelperTool> Make(bool root_role, const std::string& socket, pid_t own_pid) {
    Harbrix::HelperTool::Settings s;
    s.root_role = root_role;
    s.own_uid = getuid();
    s.own_pid = own_pid;
    s.peer_allowed = [](pid_t, uid_t) { return true; };
    s.make_listener = [socket] { return Xpc::Listener::ForSocketPath(socket, 0600); };
    // The path is looked up at each connect, not when the instance is made, so a test can send a
    // later registration elsewhere.
    s.connect_to_root = [this] { return Xpc::Connection::ToSocketPath(RegisterPath(), false); };
    s.observer_gone = [this](pid_t pid) { return gone_.count(pid) > 0; };
    s.domains = store_.Domains();
    s.forward_bound = forward_bound_;
    s.send_timeout = send_timeout_;
    auto tool = std::make_unique<Harbrix::HelperTool>(std::move(s));
    std::string error;
    EXPECT_TRUE(tool->Start(error)) << error;
    return tool;
  }
  void SetUp() override { root_ = Make(true, RootPath(), getpid()); }
  std::string RootPath() const { return dir_ / "root.sock"; }
  // Where agents register: the root instance unless a test sends them elsewhere.
  std::string RegisterPath() {
    std::lock_guard<std::mutex> l(register_m_);
    return register_path_.empty() ? RootPath() : register_path_;
  }
  // Acts on the next connect only; a registration already made stays on its connection. The lock
  // is there because an instance may read the path from another thread.
  void RegisterAt(const std::string& path) {
    std::lock_guard<std::mutex> l(register_m_);
    register_path_ = path;
  }

  // Opens a new connection at each call and keeps it in the fixture until TearDown. An object
  // registered through it, such as an agent or observer, thus stays reachable after the caller
  // drops the proxy.
  std::shared_ptr<Xpc::Proxy> ClientOf(const std::string& path) {
    auto c = Xpc::Connection::ToSocketPath(path, false);
    c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
    c->Resume();
    connections_.push_back(c);
    return c->RemoteObjectProxy();
  }
  // Each call goes over a connection of its own, so two of these are not ordered by a shared
  // connection. A test that needs such an order keeps one proxy and uses it for both.
  Xpc::CallResult Call(const std::string& path, const char* method, Xpc::Values args) {
    return ClientOf(path)->CallAndWait(method, std::move(args), 10s);
  }
  // Runs before any member is destroyed. That matters for derived fixtures, whose own members,
  // used by their handlers, are destroyed ahead of the ones here.
  void TearDown() override {
    for (auto& c : connections_) c->Invalidate();
  }

  std::chrono::milliseconds forward_bound_ = Harbrix::kForwardBound;
  std::chrono::milliseconds send_timeout_ = Harbrix::kForwardBound;
  std::mutex register_m_;
  std::string register_path_;
  XpcTest::TempFolder dir_;
  // Must stay below the folder, since members are initialised in order of declaration and this one
  // takes its path from it.
  HelperTesting::DomainStore store_{dir_.Path()};
  std::set<pid_t> gone_;  // written before the events that read it
  // Declared after the path, its mutex and the set of gone pids, which its callbacks read through
  // the fixture. Members are destroyed in reverse order, so those outlive the instance.
  std::unique_ptr<Harbrix::HelperTool> root_;
  std::vector<std::shared_ptr<Xpc::Connection>> connections_;
};

Value Uid() { return Value::Int(getuid()); }

// Gives the error text at one place of a reply: empty for a null value, which means no error, and
// a fixed text when the call itself failed. The reply must have a value at that place.
std::string ErrorText(const Xpc::CallResult& r, std::size_t at) {
  if (!r.ok()) return "call failed";
  return r.values[at].IsNull() ? "" : Harbrix::ErrorDescription(r.values[at]);
}

// Adding a domain is answered with a different error than the rest: the agent is not ready, rather
// than not found.
TEST_F(HelperInstances, WithoutAnAgentTheRootInstanceAnswersForIt) {
  struct Case {
    const char* method;
    Xpc::Values args;
    // Where the reply carries its error: 1 when a result comes before it, as the mount folder does
    // for an added domain, and 0 when the error is all there is.
    std::size_t error_at;
    const char* text;
  } cases[] = {
      {M::kAddDomain, {Uid()}, 1, Harbrix::kAgentNotReady},
      {M::kRemoveDomain, {Uid()}, 0, Harbrix::kAgentNotFound},
      {M::kUpdateWorkingSet, {Uid(), Value::MakeStringSet({"a"})}, 0, Harbrix::kAgentNotFound},
      {M::kPerformJexRequest,
       {Uid(), Value::String("GET"), Value::String("/x"), Value::String("")},
       1,
       Harbrix::kAgentNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(Call(RootPath(), c.method, c.args), c.error_at), c.text) << c.method;
  auto r = Call(RootPath(), M::kOpenPath, {Value::String("/nowhere"), Uid()});
  ASSERT_TRUE(r.ok());
  // This reply has no place for an error, so without an agent the caller only learns that the call
  // is over.
  EXPECT_TRUE(r.values.empty());
  r = Call(RootPath(), M::kGetProcessIdentifiers, {Uid()});
  ASSERT_TRUE(r.ok());
  // The reply holds the root instance's pid first and the agent's second, with -1 for one that is
  // not known.
  EXPECT_EQ(r.values[0].AsInt(), getpid());
  EXPECT_EQ(r.values[1].AsInt(), -1);
}

TEST_F(HelperInstances, AnAgentRegistersOnceAndItsRenewalReplacesTheOldConnection) {
  auto agent = Make(false, dir_ / "agent.sock", kAgentPid);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (root_->AgentCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Starting the agent does not guarantee that the root instance has its registration yet, hence
  // the polling before this check.
  ASSERT_EQ(root_->AgentCount(), 1u);
  auto first = root_->AgentWithUid(getuid());
  // The lookup right after this has no wait, so the test needs Register to return only once the
  // root instance holds the new registration.
  agent->Register();
  auto second = root_->AgentWithUid(getuid());
  EXPECT_NE(first, second);
  EXPECT_EQ(root_->AgentCount(), 1u);
  // The agent closed the connection of its earlier registration.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (first->GetConnection()->IsValid() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(first->GetConnection()->IsValid());

  auto r = Call(RootPath(), M::kGetProcessIdentifiers, {Uid()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].AsInt(), getpid());
  EXPECT_EQ(r.values[1].AsInt(), kAgentPid);
  r = Call(dir_ / "agent.sock", M::kGetProcessIdentifiers, {Uid()});
  ASSERT_TRUE(r.ok());
  // Asked directly, the agent fills in only its own pid; the root instance's place stays -1.
  EXPECT_EQ(r.values[0].AsInt(), -1);
  EXPECT_EQ(r.values[1].AsInt(), kAgentPid);
  // Forwarded, and answered by the agent with the domain's mount folder.
  r = Call(RootPath(), M::kAddDomain, {Uid()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].AsText(), store_.MountFolder());
  EXPECT_EQ(ErrorText(r, 1), "");
  r = Call(RootPath(), M::kRemoveDomain, {Uid()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ErrorText(r, 0), "");
  // The agent works only for its own user.
  EXPECT_EQ(ErrorText(Call(dir_ / "agent.sock", M::kRemoveDomain, {Value::Int(getuid() + 1)}), 0), Harbrix::kWrongUid);
  agent->Stop();
}

// Registers two agents by hand for the same uid. The first holds its reply back, the second
// answers at once, so the answer a caller gets shows which registration its call went to.
TEST_F(HelperInstances, ACallInFlightKeepsItsReplacedRegistrationOpenUntilItIsAnswered) {
  std::mutex m;
  std::vector<Xpc::ReplyHandle> held;
  auto slow = std::make_shared<Xpc::MethodTable>();
  slow->On(M::kRemoveDomain, [&](Xpc::Values&, Xpc::ReplyHandle reply) {
    std::lock_guard<std::mutex> l(m);
    // Keeping the handle keeps the call open; the handler itself returns without an answer.
    held.push_back(std::move(reply));
  });
  auto quick = std::make_shared<Xpc::MethodTable>();
  quick->On(M::kRemoveDomain, [](Xpc::Values&, Xpc::ReplyHandle reply) { reply.Reply({Value()}); });
  // Held in a variable because its connection is the registration whose closing the test watches.
  auto first = ClientOf(RootPath());
  ASSERT_TRUE(first->CallAndWait(M::kAddAgent, {Value::LocalObject(slow), Uid()}, 10s).ok());
  std::atomic<bool> answered{false};
  Xpc::CallResult result;
  // Made without waiting, since the answer comes only after the test has replaced the registration
  // and released the held reply.
  ClientOf(RootPath())->Call(M::kRemoveDomain, {Uid()}, [&](Xpc::CallResult r) {
    // The result is stored before the flag is set, and the test reads it only after seeing the
    // flag, so the two threads never touch it at once.
    result = std::move(r);
    answered.store(true);
  });
  auto held_count = [&] {
    std::lock_guard<std::mutex> l(m);
    return held.size();
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (held_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held_count(), 1u);
  // The agent registers again while the call is with it.
  ASSERT_TRUE(ClientOf(RootPath())->CallAndWait(M::kAddAgent, {Value::LocalObject(quick), Uid()}, 10s).ok());
  // A new call goes to the new registration: only the quick agent replies with null, which gives
  // the empty text.
  EXPECT_EQ(ErrorText(Call(RootPath(), M::kRemoveDomain, {Uid()}), 0), "");
  EXPECT_TRUE(first->GetConnection()->IsValid());
  EXPECT_FALSE(answered.load());
  {
    std::lock_guard<std::mutex> l(m);
    // An error with a code of its own, so that the 7 seen by the caller proves the answer came
    // from the replaced agent. It has to be sent within the forward bound, or the root instance
    // would have answered first.
    held[0].Reply({Value::Error("AgentDomain", 7, {{"NSLocalizedDescription", Value::String("done late")}})});
  }
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!answered.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(answered.load());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.values[0].ErrorCode(), 7);
  // With its last call answered the replaced registration closes.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (first->GetConnection()->IsValid() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(first->GetConnection()->IsValid());
}

TEST_F(HelperInstances, ARenewalTheRootDoesNotTakeLeavesTheRegistrationWorking) {
  auto agent = Make(false, dir_ / "agent.sock", kAgentPid);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (root_->AgentCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(root_->AgentCount(), 1u);
  // A door that closes every connection it takes, as a listener at its limit does.
  auto door = Xpc::Listener::ForSocketPath(dir_ / "full.sock", 0600);
  // Returning false refuses the connection, so the agent can connect to this socket but never gets
  // a registration through.
  door->SetDelegate([](const std::shared_ptr<Xpc::Connection>&) { return false; });
  std::string error;
  ASSERT_TRUE(door->Resume(error)) << error;
  RegisterAt(dir_ / "full.sock");
  agent->Register();
  auto r = Call(RootPath(), M::kGetProcessIdentifiers, {Uid()});
  ASSERT_TRUE(r.ok());
  // The agent's pid can only come from the agent itself, through its earlier registration. Had the
  // agent closed that connection before the new one was accepted, this would be -1.
  EXPECT_EQ(r.values[1].AsInt(), kAgentPid);
  agent->Stop();
}

// An agent that is registered and connected but answers nothing: every call forwarded to it
// is answered for once the forward bound has passed, as for an agent that is gone, and its
// answers that come later are dropped.
class SilentAgent : public HelperInstances {
 protected:
  void SetUp() override {
    // Set before the base class makes the root instance, which copies the bound.
    forward_bound_ = kBound;
    HelperInstances::SetUp();
    auto agent = std::make_shared<Xpc::MethodTable>();
    for (const char* method : {M::kGetProcessIdentifiers, M::kPerformJexRequest, M::kOpenPath, M::kAskPassword,
                               M::kAddDomain, M::kRemoveDomain, M::kUpdateWorkingSet}) {
      agent->On(method, [this](Xpc::Values&, Xpc::ReplyHandle reply) {
        std::lock_guard<std::mutex> l(m_);
        held_.push_back(std::move(reply));  // kept: a handle let go of would fail the call
      });
    }
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on the
    // agent being registered.
    ASSERT_TRUE(ClientOf(RootPath())->CallAndWait(M::kAddAgent, {Value::LocalObject(agent), Uid()}, 10s).ok());
    ASSERT_EQ(root_->AgentCount(), 1u);
  }
  std::size_t Held() {
    std::lock_guard<std::mutex> l(m_);
    return held_.size();
  }

  static constexpr std::chrono::milliseconds kBound{300};
  std::mutex m_;
  // Gains one handle for each call that reaches the agent and is never emptied, so its size counts
  // the forwarded calls.
  std::vector<Xpc::ReplyHandle> held_;
};

TEST_F(SilentAgent, EachForwardedCallIsAnsweredForOnceTheBoundHasPassed) {
  struct Case {
    const char* method;
    Xpc::Values args;
    int error_at;  // -1: an empty reply
  } cases[] = {
      {M::kPerformJexRequest, {Uid(), Value::String("GET"), Value::String("/x"), Value::String("")}, 1},
      {M::kOpenPath, {Value::String("/nowhere"), Uid()}, -1},
      {M::kAskPassword, {Uid(), Value::String("/drive/a.zip")}, -1},
      {M::kAddDomain, {Uid()}, 1},
      {M::kRemoveDomain, {Uid()}, 0},
      {M::kUpdateWorkingSet, {Uid(), Value::MakeStringSet({"a"})}, 0},
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Call(RootPath(), c.method, c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << c.method;
    // Goes from 1 to 6 over the cases. Without this check, an answer the root instance gave
    // without asking the agent could pass for one given after the bound.
    EXPECT_EQ(Held(), ++forwarded) << c.method << ": the agent got the call";
    // Not before 300 ms, or the agent would not have had its full time. The upper limit leaves 5 s
    // for a slow machine and stays below the client's own 10 s.
    EXPECT_GE(took, kBound) << c.method;
    EXPECT_LT(took, kBound + 5s) << c.method;
    if (c.error_at < 0) {
      EXPECT_TRUE(r.values.empty()) << c.method;
    } else {
      EXPECT_EQ(ErrorText(r, static_cast<std::size_t>(c.error_at)), Harbrix::kAgentNotAnswering) << c.method;
    }
  }
  // The agent's own process id is not known: it counts as none.
  auto r = Call(RootPath(), M::kGetProcessIdentifiers, {Uid()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].AsInt(), getpid());
  EXPECT_EQ(r.values[1].AsInt(), -1);
  // Answers that come after the bound reach no one, and the root instance goes on serving.
  {
    std::lock_guard<std::mutex> l(m_);
    // Seven handles by now: one for each of the six cases and one for the process ids.
    for (auto& reply : held_) reply.Reply({});
  }
  const auto start = std::chrono::steady_clock::now();
  // With no agent to forward to there is nothing to wait for, so the answer must come in less than
  // the bound.
  r = Call(RootPath(), M::kGetProcessIdentifiers, {Value::Int(getuid() + 1)});  // a uid without an agent
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.values[1].AsInt(), -1);
}

// The agent runs in this process and so sees the environment variable set here, which puts the
// workspace's records in the test's own folder. It is removed again at the end so that later tests
// do not inherit it.
TEST_F(HelperInstances, AnAgentRevealsAFoldersFirstEntryInTheWorkspace) {
  ::setenv(Workspace::kFolderVariable, (dir_ / "workspace").c_str(), 1);
  auto agent = Make(false, dir_ / "agent.sock", kAgentPid);
  const std::string folder = dir_ / "drive";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder + "/a").c_str(), 0700), 0);
  // Sent to the agent's own socket, so there is no need to wait for its registration with the root
  // instance.
  auto r = Call(dir_ / "agent.sock", M::kOpenPath, {Value::String(folder), Uid()});
  ASSERT_TRUE(r.ok());
  // The folder has a single entry, so which one counts as first does not depend on the order in
  // which the directory is read.
  std::vector<Workspace::Selection> want = {{folder + "/a", folder + "/a"}};
  EXPECT_EQ(Workspace::RecordedSelections(), want);
  agent->Stop();
  ::unsetenv(Workspace::kFolderVariable);
}

TEST_F(HelperInstances, EventsReachTheObserversOfTheirUidAndGoneOnesArePruned) {
  struct Seen {
    std::atomic<int> events{0};
  };
  auto observe = [&](Seen& seen, const char* role) {
    auto o = std::make_shared<Xpc::MethodTable>();
    // Holds a reference to the counter, so the counters must live as long as events can still
    // arrive.
    o->On(M::kDidReceiveUpdateEvent, [&seen](Xpc::Values&, Xpc::ReplyHandle) { seen.events.fetch_add(1); });
    return Call(RootPath(), M::kRegisterUpdateObserver,
                {Value::LocalObject(o), Value::String(role), Value::Int(getpid()), Uid()})
        .ok();
  };
  // Sends one event and returns once the root instance has dealt with it. The unregister names pid
  // 1, which no observer here uses, so it removes nothing. A failed ASSERT leaves only this
  // lambda, not the test.
  auto send = [&] {
    auto p = ClientOf(RootPath());
    ASSERT_FALSE(p->Send(M::kSendUpdateEvent, {Value::String("e"), Value::MakeDictionary({}), Uid()}));
    // In order on the connection and on the serial queue: the unregister after it is the fence.
    ASSERT_TRUE(p->CallAndWait(M::kUnregisterUpdateObserver, {Value::Int(1), Uid()}, 10s).ok());
  };
  Seen first, second;
  ASSERT_TRUE(observe(first, "viewer"));
  ASSERT_TRUE(observe(second, "other"));  // the same uid and pid: replaces the first
  send();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (second.events.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Leaves time for an event that should not come, either a second one or one to the replaced
  // observer, before the counts are checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(second.events.load(), 1);
  EXPECT_EQ(first.events.load(), 0);
  EXPECT_EQ(root_->Observers().CountFor(getuid()), 1u);
  EXPECT_EQ(root_->Observers().CountFor(getuid() + 1), 0u);

  // A pid of zero or less names no process and is never registered.
  auto o = std::make_shared<Xpc::MethodTable>();
  // The calls succeed even though nothing is registered. Only this process's pid is marked as gone
  // below, so an entry under 0 or -1 would survive the pruning and show in the final count.
  for (int pid : {0, -1})
    ASSERT_TRUE(Call(RootPath(), M::kRegisterUpdateObserver,
                     {Value::LocalObject(o), Value::String("viewer"), Value::Int(pid), Uid()})
                    .ok());
  // Marking the pid removes nothing by itself; the observer goes when the next event is relayed.
  // The set has no lock, so it must be changed before that event is sent.
  gone_.insert(getpid());
  send();
  EXPECT_EQ(root_->Observers().CountFor(getuid()), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(second.events.load(), 1);
}

// An observer whose process takes nothing more (its own output full, say) holds the relay's
// queue for the send time-out at most; then its connection ends and the queue goes on.
class DeafObserver : public HelperInstances {
 protected:
  void SetUp() override {
    // As with the forward bound, this has to be in place before the root instance is made.
    send_timeout_ = kTimeOut;
    HelperInstances::SetUp();
  }
  static constexpr std::chrono::milliseconds kTimeOut{300};
};

TEST_F(DeafObserver, HoldsTheRelayNoLongerThanTheSendTimeOut) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto o = std::make_shared<Xpc::MethodTable>();
  // The observer's connection stops reading at its first event.
  o->On(M::kDidReceiveUpdateEvent, [&](Xpc::Values&, Xpc::ReplyHandle) {
    std::unique_lock<std::mutex> l(m);
    // Blocks the thread that serves the observer's connection, so nothing more is read from it.
    // The 10 s limit ends the wait even if the test leaves early and never sets the flag.
    cv.wait_for(l, 10s, [&] { return release; });
  });
  auto observer = ClientOf(RootPath());
  ASSERT_TRUE(observer
                  ->CallAndWait(M::kRegisterUpdateObserver,
                                {Value::LocalObject(o), Value::String("viewer"), Value::Int(getpid()), Uid()}, 10s)
                  .ok());
  // A second connection for the events, as the first one is about to stop being read.
  auto events = ClientOf(RootPath());
  // One MiB for each event, four in all, so that the unread connection fills up and the root
  // instance's send has to wait.
  const auto blob = Value::MakeDictionary({{"blob", Value::Bytes(std::string(1 << 20, 'x'))}});
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(events->Send(M::kSendUpdateEvent, {Value::String("e"), blob, Uid()}));
  // Behind the events on the same serial queue.
  const auto start = std::chrono::steady_clock::now();
  // Its answer cannot come before the four events have been handled, so the time it takes shows
  // how long the observer held up the queue.
  auto r = events->CallAndWait(M::kUnregisterUpdateObserver, {Value::Int(getpid()), Uid()}, 10s);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error->Describe();
  // 3.3 s at most, well below the 10 s for which the handler may block. A relay that waited for
  // the observer to read again would exceed it.
  EXPECT_LT(waited, kTimeOut + 3s);
  {
    std::lock_guard<std::mutex> l(m);
    // Set under the mutex, so the change cannot fall between the handler's check of the flag and
    // its going to sleep, where the wake-up would be lost.
    release = true;
  }
  cv.notify_all();
  // The helper ended the observer's connection; the client sees it once it reads again.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (observer->GetConnection()->IsValid() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(observer->GetConnection()->IsValid());
  // Only the observer that stopped reading loses its connection; the sender of the events keeps
  // its own.
  EXPECT_TRUE(events->GetConnection()->IsValid());
}

// Covers the four kinds of path: a folder with an entry gives that entry, while an empty folder, a
// plain file and a missing path come back unchanged.
TEST(PerUserWork, TheRevealTargetIsAFoldersFirstEntryOrThePathItself) {
  XpcTest::TempFolder dir;
  std::string empty = dir / "empty", full = dir / "full", file = dir / "file";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  // The entry is itself an empty folder, and the target is still the entry, so the lookup goes
  // down one level only.
  ASSERT_EQ(mkdir((full + "/only").c_str(), 0700), 0);
  fclose(fopen(file.c_str(), "w"));
  EXPECT_EQ(Harbrix::RevealTarget(full), full + "/only");
  EXPECT_EQ(Harbrix::RevealTarget(empty), empty);
  EXPECT_EQ(Harbrix::RevealTarget(file), file);
  EXPECT_EQ(Harbrix::RevealTarget(dir / "missing"), dir / "missing");
}

}  // namespace
