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
//   jex UID METHOD PATH  an agent request: "body: TEXT" or "error: TEXT"
//   hold UID N         opens N connections, each asked once for the pids, then "held K" with
//                      the number that were answered, and keeps them until it is killed
//   race UID PROGRAM   makes a socket, forks a child that keeps it, and runs PROGRAM
//                      ("connect FD READY") in this process, which connects the socket; once
//                      told so through a pipe, the child asks for the pids on it and prints
//                      "answered" or "refused" ("failed: TEXT" when the socket never connected)
//   connect FD READY   connects the inherited socket FD, writes a byte to the descriptor
//                      READY, waits 2 s, then ends
// A call that fails prints "failed: TEXT" and ends with status 1. A first word "--agent"
// talks to the user's own instance (the agent) instead of the root instance.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/xpc/connection.h"
#include "standin/xpc/service_path.h"
#include "standin/xpc/wire.h"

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

// The address of the root instance's service.
bool ServiceAddress(sockaddr_un& addr) {
  auto path = Xpc::ServiceSocketPath(Harbrix::MachServiceName(), true, getuid());
  addr = {};
  addr.sun_family = AF_UNIX;
  if (!path || path->size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path->c_str(), path->size());
  return true;
}

// A connection made by an installed program whose socket a child from elsewhere keeps, on a
// bare socket: a forked child cannot use a connection's threads. The connection is made only
// after the exec, so that the root instance's check of the connector sees the installed
// program however late or early it runs; the child's messages are then refused by the check
// of their senders alone.
int Race(uid_t uid, const char* program) {
  sockaddr_un addr;
  if (!ServiceAddress(addr)) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // kept through the exec
  int ready[2];
  if (fd < 0 || pipe(ready) != 0) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child > 0) {
    // The connector becomes an installed program, keeping its pid, and connects.
    ::close(ready[0]);
    const std::string socket_fd = std::to_string(fd), ready_fd = std::to_string(ready[1]);
    execl(program, program, "connect", socket_fd.c_str(), ready_fd.c_str(), static_cast<char*>(nullptr));
    _exit(2);
  }
  ::close(ready[1]);
  // A byte once connected; the end of the pipe when the connector failed or ended first.
  pollfd told{ready[0], POLLIN, 0};
  char byte;
  if (poll(&told, 1, 10000) != 1 || read(ready[0], &byte, 1) != 1) {
    Line("failed: not connected");
    _exit(1);
  }
  Xpc::Wire::Message m;
  m.kind = Xpc::Wire::MessageKind::Call;
  m.id = 1;
  m.method = M::kGetProcessIdentifiers;
  m.values = {Value::Int(uid)};
  std::string frame, error;
  if (!Xpc::Wire::EncodeFrame(m, {}, nullptr, frame, error)) _exit(2);
  (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  const bool answered = poll(&p, 1, 2000) == 1 && recv(fd, &byte, 1, 0) == 1;
  Line(answered ? "answered" : "refused");
  _exit(0);
}

// The connector's half of the race, run from the install folder.
int ConnectInherited(int fd, int ready) {
  sockaddr_un addr;
  if (!ServiceAddress(addr)) return 2;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Line("failed: cannot connect");
    return 1;
  }
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) return 1;
  ::close(ready);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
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
  if (command == "race" && argc == 4) return Race(static_cast<uid_t>(std::strtoll(argv[2], nullptr, 10)), argv[3]);
  if (command == "connect" && argc == 4)
    return ConnectInherited(static_cast<int>(std::strtol(argv[2], nullptr, 10)),
                            static_cast<int>(std::strtol(argv[3], nullptr, 10)));
  const Value uid = Value::Int(std::strtoll(argv[2], nullptr, 10));
  auto c = Xpc::Connection::ToMachService(Harbrix::MachServiceName(), to_agent ? 0 : Xpc::Connection::kPrivileged);
  c->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
  c->Resume();
  auto helper = c->RemoteObjectProxy();
  if (command == "hold" && argc == 4) {
    std::vector<std::shared_ptr<Xpc::Connection>> held;
    const long n = std::strtol(argv[3], nullptr, 10);
    long answered = 0;
    for (long i = 0; i < n; ++i) {
      auto more = Xpc::Connection::ToMachService(Harbrix::MachServiceName(), Xpc::Connection::kPrivileged);
      more->SetRemoteInterface(Harbrix::TandrelHelperProtocol());
      more->Resume();
      if (more->RemoteObjectProxy()->CallAndWait(M::kGetProcessIdentifiers, {uid}, kWait).ok()) ++answered;
      held.push_back(std::move(more));
    }
    Line("held " + std::to_string(answered));
    for (;;) pause();
  }
  if (command == "jex" && argc == 5) {
    auto r = helper->CallAndWait(M::kPerformJexRequest,
                                 {uid, Value::String(argv[3]), Value::String(argv[4]), Value::String("")}, kWait);
    if (!r.ok()) return Failed(r);
    Line(r.values[1].IsNull() ? "body: " + r.values[0].AsText() : "error: " + Harbrix::ErrorDescription(r.values[1]));
    return 0;
  }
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
