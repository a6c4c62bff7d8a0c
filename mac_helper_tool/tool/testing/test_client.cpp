// A client of the root instance for the process tests, run as other users and from other
// folders. One line of output per answer:
//   pids UID           "ROOT_PID AGENT_PID"
//   removeDomain UID   "ok" or "error: TEXT"
//   addDomain UID      "path: MOUNT PATH" or "error: TEXT"
//   updateWorkingSet UID [ID...]   "ok" or "error: TEXT"
//   send UID NAME      sends the event, then "sent" once the helper has read it
//   observe UID PID    registers an observer ("registered"), then "event NAME" per event,
//                      until it is killed; PID "self" is the client's own
//   unregister UID PID unregisters the observer of the pid, then "unregistered"
// A call that fails prints "failed: TEXT" and ends with status 1. A first word "--agent"
// talks to the user's own instance (the agent) instead of the root instance.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/xpc/connection.h"

namespace {

using Xpc::Value;
namespace M = Harbrix::Method;
// Long enough for a domain call whose platform calls each run into their 10 s bound.
constexpr auto kWait = std::chrono::seconds(30);

void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

int Failed(const Xpc::CallResult& r) {
  Line("failed: " + Harbrix::ErrorDescription(*r.error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool to_agent = argc > 1 && std::string(argv[1]) == "--agent";
  if (to_agent) {
    --argc;
    ++argv;
  }
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const Value uid = Value::Int(std::strtoll(argv[2], nullptr, 10));
  auto c = Xpc::Connection::ToMachService(Harbrix::MachServiceName(), to_agent ? 0 : Xpc::Connection::kPrivileged);
  c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  c->Resume();
  auto helper = c->RemoteObjectProxy();
  if (command == "pids") {
    auto r = helper->CallAndWait(M::kGetProcessIdentifiers, {uid}, kWait);
    if (!r.ok()) return Failed(r);
    Line(std::to_string(r.values[0].AsInt()) + " " + std::to_string(r.values[1].AsInt()));
    return 0;
  }
  if (command == "removeDomain") {
    auto r = helper->CallAndWait(M::kRemoveDomain, {uid}, kWait);
    if (!r.ok()) return Failed(r);
    Line(r.values[0].IsNull() ? "ok" : "error: " + Harbrix::ErrorDescription(r.values[0]));
    return 0;
  }
  if (command == "addDomain") {
    auto r = helper->CallAndWait(M::kAddDomain, {uid}, kWait);
    if (!r.ok()) return Failed(r);
    Line(r.values[1].IsNull() ? "path: " + r.values[0].AsText() : "error: " + Harbrix::ErrorDescription(r.values[1]));
    return 0;
  }
  if (command == "updateWorkingSet") {
    Value::StringSet evicted(argv + 3, argv + argc);
    auto r = helper->CallAndWait(M::kUpdateWorkingSet, {uid, Value::MakeStringSet(evicted)}, kWait);
    if (!r.ok()) return Failed(r);
    Line(r.values[0].IsNull() ? "ok" : "error: " + Harbrix::ErrorDescription(r.values[0]));
    return 0;
  }
  if (command == "send" && argc == 4) {
    if (auto error =
            helper->Send(M::kSendUpdateEvent,
                         {Value::String(argv[3]), Value::MakeDictionary({{"from", Value::String("test")}}), uid})) {
      Line("error: " + Harbrix::ErrorDescription(*error));
      return 1;
    }
    // Messages are read in order: once this is answered the event is on the helper's queue.
    auto r = helper->CallAndWait(M::kGetProcessIdentifiers, {uid}, kWait);
    if (!r.ok()) return Failed(r);
    Line("sent");
    return 0;
  }
  if (command == "unregister" && argc == 4) {
    auto r =
        helper->CallAndWait(M::kUnregisterUpdateObserver, {Value::Int(std::strtoll(argv[3], nullptr, 10)), uid}, kWait);
    if (!r.ok()) return Failed(r);
    Line("unregistered");
    return 0;
  }
  if (command == "observe" && argc == 4) {
    auto observer = std::make_shared<Xpc::MethodTable>();
    observer->On(M::kDidReceiveUpdateEvent, [](Xpc::Values& a, Xpc::ReplyHandle) { Line("event " + a[0].AsText()); });
    auto r = helper->CallAndWait(
        M::kRegisterUpdateObserver,
        {Value::LocalObject(observer), Value::String("viewer"),
         Value::Int(std::string(argv[3]) == "self" ? getpid() : std::strtoll(argv[3], nullptr, 10)), uid},
        kWait);
    if (!r.ok()) return Failed(r);
    Line("registered");
    for (;;) pause();
  }
  return 2;
}
