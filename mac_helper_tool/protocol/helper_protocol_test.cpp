/*
 * Checks the protocol in two ways: as bare tables, by holding hand-made values against a method's
 * argument and reply lists, and over a live socket connection within one process, where the test
 * plays both sides. There a stub helper receives an agent and an observer as proxies, calls back
 * through them and answers with an error value. What the handlers report goes into atomics, since
 * they need not run on the test's own thread.
 */
#include "mac_helper_tool/protocol/helper_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;
namespace M = Harbrix::Method;

// No object stands behind the number 1: the table checks look at the value's kind, and nothing is
// called through it.
Value Obj() { return Value::ObjectReference(1); }
// Takes 64 bits so that the cases can go past both ends of the unsigned 32-bit range: -1 and
// 4294967296 must be refused, 4294967295 must pass.
Value Uid(std::int64_t u) { return Value::Int(u); }
Value Text(const char* t) { return Value::String(t); }

TEST(HelperProtocol, CallsAreHeldAgainstTheElevenMethods) {
  struct Case {
    const char* method;
    Xpc::Values args;
    bool fits;
  } cases[] = {
      {M::kAddAgent, {Obj(), Uid(501)}, true},
      {M::kGetProcessIdentifiers, {Uid(0)}, true},
      {M::kPerformJexRequest, {Uid(501), Text("GET"), Text("/api/x"), Text("")}, true},
      {M::kOpenPath, {Text("/Users/a"), Uid(501)}, true},
      {M::kAskPassword, {Uid(501), Text("/a.hbkx")}, true},
      {M::kAddDomain, {Uid(501)}, true},
      {M::kRemoveDomain, {Uid(4294967295)}, true},
      {M::kUpdateWorkingSet, {Uid(501), Value::MakeStringSet({"id1"})}, true},
      {M::kSendUpdateEvent, {Text("browseRequest"), Value::MakeDictionary({}), Uid(501)}, true},
      {M::kRegisterUpdateObserver, {Obj(), Text("viewer"), Value::Int(-5), Uid(501)}, true},
      {M::kUnregisterUpdateObserver, {Value::Int(2147483647), Uid(501)}, true},
      // User ids are unsigned 32-bit, process ids signed 32-bit.
      {M::kAddDomain, {Uid(-1)}, false},
      {M::kAddDomain, {Uid(4294967296)}, false},
      {M::kUnregisterUpdateObserver, {Value::Int(2147483648), Uid(501)}, false},
      // No null in place of a text, set or dictionary, and no stray kinds or counts.
      {M::kOpenPath, {Value(), Uid(501)}, false},
      {M::kUpdateWorkingSet, {Uid(501), Value()}, false},
      {M::kSendUpdateEvent, {Text("e"), Value(), Uid(501)}, false},
      {M::kAddAgent, {Text("not an object"), Uid(501)}, false},
      {M::kPerformJexRequest, {Uid(501), Text("GET"), Text("/")}, false},
  };
  auto protocol = Harbrix::TandrelHelperProtocol();
  for (const auto& c : cases) {
    const Xpc::Method* m = protocol->Find(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    // CheckValues answers with an empty result when the values fit, so emptiness is compared with
    // the expected verdict.
    EXPECT_EQ(Xpc::CheckValues(m->args, c.args).empty(), c.fits) << c.method;
  }
  EXPECT_FALSE(protocol->Find(M::kSendUpdateEvent)->has_reply);
  const auto* jex = protocol->Find(M::kPerformJexRequest);
  // The two shapes a request's reply takes: no body with an error, then a body with a null error.
  EXPECT_TRUE(Xpc::CheckValues(jex->reply, {Value(), Harbrix::HelperError("x")}).empty());
  EXPECT_TRUE(Xpc::CheckValues(jex->reply, {Text("{}"), Value()}).empty());
  // Through the agent's protocol the two proxy-carrying methods can never be called.
  auto agent = Harbrix::AgentProtocol();
  // The same object reference that fits addAgent above is refused here, because the agent's table
  // was built without an interface for it.
  EXPECT_FALSE(Xpc::CheckValues(agent->Find(M::kAddAgent)->args, {Obj(), Uid(501)}).empty());
  EXPECT_TRUE(Xpc::CheckValues(agent->Find(M::kAddDomain)->args, {Uid(501)}).empty());
}

TEST(HelperErrors, CarryTheServiceNameCodeZeroAndTheirText) {
  Value e = Harbrix::HelperError(Harbrix::kWrongUid);
  EXPECT_EQ(e.kind(), Value::Kind::Error);
  EXPECT_EQ(e.AsText(), Harbrix::MachServiceName());
  EXPECT_EQ(e.ErrorCode(), 0);
  ASSERT_EQ(e.AsDictionary().size(), 1u);
  EXPECT_EQ(Harbrix::ErrorDescription(e), "Wrong uid");
  // An error without a description entry falls back to its code and domain.
  EXPECT_EQ(Harbrix::ErrorDescription(Value::Error("Other", 3)), "error 3 in Other");
}

// A stub of the helper's side over a real connection: it keeps the agent proxy it is given and
// calls it back, and sends an event to the observer it is given.
TEST(HelperProtocol, AgentsAndObserversTravelAsProxiesAndErrorsAsReplies) {
  XpcTest::TempFolder dir;
  // Kept outside the handler: the call back to the agent may still be under way when the handler
  // returns.
  std::shared_ptr<Xpc::Proxy> agent;
  std::atomic<int> agent_pid{0};
  auto helper = std::make_shared<Xpc::MethodTable>();
  helper->On(M::kAddAgent, [&](Xpc::Values& a, Xpc::ReplyHandle r) {
    agent = a[0].AsProxy();
    // The callback takes shared ownership of the reply handle and answers addAgent only once the
    // agent has answered. That order is what lets the test read agent_pid straight after its
    // waiting call.
    auto held = std::make_shared<Xpc::ReplyHandle>(std::move(r));
    agent->Call(M::kGetProcessIdentifiers, {a[1]}, [&, held](Xpc::CallResult res) {
      // The second of the two process ids is read. The agent below answers -1 and then its own id,
      // so mixing up the two places would show. On a failed call the value stays 0 and the reply
      // still goes out, so the test fails on the comparison instead of waiting out its ten
      // seconds.
      if (res.ok()) agent_pid = static_cast<int>(res.values[1].AsInt());
      held->Reply({});
    });
  });
  helper->On(M::kRegisterUpdateObserver, [](Xpc::Values& a, Xpc::ReplyHandle r) {
    // A false result stands for an event that was sent. The method is one-way, so this says
    // nothing about its arrival, which the test has to wait for separately.
    EXPECT_FALSE(a[0].AsProxy()->Send(M::kDidReceiveUpdateEvent,
                                      {Text("browseCompleted"), Value::MakeDictionary({{"path", Text("/")}})}));
    r.Reply({});
  });
  helper->On(M::kRemoveDomain,
             [](Xpc::Values&, Xpc::ReplyHandle r) { r.Reply({Harbrix::HelperError(Harbrix::kAgentNotFound)}); });
  auto listener = Xpc::Listener::ForSocketPath(dir / "helper.sock", 0600);
  listener->SetDelegate([&](const std::shared_ptr<Xpc::Connection>& c) {
    c->SetExportedInterface(Harbrix::TandrelHelperProtocol());
    c->SetExportedObject(helper);
    return true;
  });
  std::string error;
  ASSERT_TRUE(listener->Resume(error)) << error;

  auto c = Xpc::Connection::ToSocketPath(listener->Path(), false);
  c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  c->Resume();
  auto proxy = c->RemoteObjectProxy();
  auto me = std::make_shared<Xpc::MethodTable>();
  me->On(M::kGetProcessIdentifiers, [](Xpc::Values&, Xpc::ReplyHandle r) {
    r.Reply({Value::Int(-1), Value::Int(getpid())});
  });
  // The table goes in as a local object and reaches the stub as a proxy, so the process id comes
  // back over the same connection that carried the call.
  ASSERT_TRUE(proxy->CallAndWait(M::kAddAgent, {Value::LocalObject(me), Uid(getuid())}, 10s).ok());
  EXPECT_EQ(agent_pid.load(), getpid());

  std::atomic<int> events{0};
  auto observer = std::make_shared<Xpc::MethodTable>();
  observer->On(M::kDidReceiveUpdateEvent, [&](Xpc::Values& a, Xpc::ReplyHandle) {
    if (a[0].AsText() == "browseCompleted") events.fetch_add(1);
  });
  ASSERT_TRUE(proxy
                  ->CallAndWait(M::kRegisterUpdateObserver,
                                {Value::LocalObject(observer), Text("viewer"), Value::Int(getpid()), Uid(getuid())},
                                10s)
                  .ok());
  // The event has no reply to wait on and may arrive after the registration's answer, so this
  // polls 500 times 2 ms, about a second, and stops at the first event.
  for (int i = 0; i < 500 && events.load() == 0; ++i) usleep(2000);
  EXPECT_EQ(events.load(), 1);

  auto r = proxy->CallAndWait(M::kRemoveDomain, {Uid(getuid())}, 10s);
  // An error sent as a reply value is still a completed call: ok() is true and the failure is
  // found in the values.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Harbrix::ErrorDescription(r.values[0]), Harbrix::kAgentNotFound);
  EXPECT_EQ(r.values[0].AsText(), Harbrix::MachServiceName());
  c->Invalidate();
}

}  // namespace
