#include "mac_helper_tool/tool/helper_tool.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "mac_helper_tool/tool/domain_management.h"
#include "mac_helper_tool/tool/helper_log.h"
#include "mac_helper_tool/tool/per_user_work.h"
#include "standin/codesign/codesign.h"

namespace Harbrix {

namespace {

using Xpc::Value;
namespace M = Method;

// What one connection's peer may call: every call carries the caller as the kernel saw it
// when the connection was made.
class Session : public Xpc::Object {
 public:
  Session(HelperTool& tool, Caller caller) : tool_(tool), caller_(caller) {}
  void Invoke(const std::string& method, Xpc::Values& args, Xpc::ReplyHandle reply) override {
    tool_.Invoke(caller_, method, args, std::move(reply));
  }

 private:
  HelperTool& tool_;
  Caller caller_;
};

uid_t UidArg(const Value& v) { return static_cast<uid_t>(v.AsInt()); }
pid_t PidArg(const Value& v) { return static_cast<pid_t>(v.AsInt()); }

Value TextOrNull(const std::optional<std::string>& text) { return text ? Value::String(*text) : Value(); }
Value ErrorOrNull(const MaybeError& error) { return error ? *error : Value(); }

// Where the uid sits among a per-user method's arguments.
uid_t PerUserUid(const std::string& method, const Xpc::Values& args) {
  return UidArg(method == M::kOpenPath ? args[1] : args[0]);
}

// The answer of a per-user method that does no work: the error where its reply has room for
// one, an empty reply otherwise.
void ReplyWithError(const std::string& method, Xpc::ReplyHandle& reply, const Value& error) {
  if (method == M::kPerformJexRequest || method == M::kAddDomain)
    reply.Reply({Value(), error});
  else if (method == M::kRemoveDomain || method == M::kUpdateWorkingSet)
    reply.Reply({error});
  else
    reply.Reply({});
}

bool IsDomainMethod(const std::string& method) {
  return method == M::kAddDomain || method == M::kRemoveDomain || method == M::kUpdateWorkingSet;
}

// Replies travel on through copies of the handle's owner: queue blocks and reply callbacks
// must be copyable.
using SharedReply = std::shared_ptr<Xpc::ReplyHandle>;
SharedReply Share(Xpc::ReplyHandle reply) { return std::make_shared<Xpc::ReplyHandle>(std::move(reply)); }

}  // namespace

HelperTool::Settings HelperTool::ProcessSettings() {
  Settings s;
  s.own_uid = getuid();
  s.own_pid = getpid();
  s.root_role = s.own_uid == 0;
  s.peer_allowed = [](pid_t pid) { return CodeSign::IsClientAllowedToConnect(pid); };
  s.make_listener = [] { return Xpc::Listener::ForMachService(MachServiceName()); };
  s.connect_to_root = [] { return Xpc::Connection::ToMachService(MachServiceName(), Xpc::Connection::kPrivileged); };
  s.domains = DomainManagement::Shared();
  return s;
}

HelperTool& HelperTool::Instance() {
  static HelperTool tool(ProcessSettings());
  return tool;
}

HelperTool::HelperTool(Settings settings)
    : settings_(std::move(settings)),
      tes_request_queue_(Dispatch::CreateConcurrentQueue("Tessel queue")),
      file_provider_queue_(Dispatch::CreateSerialQueue("FileProvider queue")),
      observers_(settings_.observer_gone) {
  if (!settings_.domains) settings_.domains = DomainManagement::Shared();
  if (settings_.make_listener) {
    listener_ = settings_.make_listener();
    listener_->SetDelegate([this](const std::shared_ptr<Xpc::Connection>& c) { return ShouldAcceptNewConnection(c); });
  }
}

HelperTool::~HelperTool() {
  Stop();
  // Domain work still queued (a caller may have stopped waiting for it) reaches into this
  // object and its domain manager: it ends before they go.
  file_provider_queue_->Sync([] {});
}

bool HelperTool::ShouldAcceptNewConnection(const std::shared_ptr<Xpc::Connection>& connection) {
  const auto peer = connection->Peer();
  HELPER_DEBUG("Client with pid " << peer.pid << " connected. Validating connection...");
  if (!settings_.peer_allowed || !settings_.peer_allowed(peer.pid)) {
    HELPER_ERROR("Client with pid " << peer.pid << " was refused to connect");
    return false;
  }
  connection->SetExportedInterface(TandrelHelperProtocol());
  connection->SetExportedObject(std::make_shared<Session>(*this, Caller{peer.pid, peer.uid}));
  return true;
}

bool HelperTool::Start(std::string& error) {
  if (!listener_) {
    error = "no listener";
    return false;
  }
  if (!listener_->Resume(error)) return false;
  if (!settings_.root_role) {
    std::lock_guard<std::mutex> l(register_m_);
    if (!loop_running_ && !stopping_) {
      loop_running_ = true;
      register_thread_ = std::thread([this] { RegisterLoop(); });
    }
  }
  return true;
}

int HelperTool::Run() {
  std::string error;
  if (!Start(error)) {
    HELPER_ERROR("Unable to listen: " << error);
    return 1;
  }
  // The work happens on the connections' threads and the queues; this thread only waits for
  // the process to be ended from outside.
  for (;;) pause();
}

void HelperTool::Stop() {
  std::thread loop;
  std::shared_ptr<Xpc::Connection> registration;
  {
    std::lock_guard<std::mutex> l(register_m_);
    stopping_ = true;
    loop = std::move(register_thread_);
  }
  register_cv_.notify_all();
  if (loop.joinable()) loop.join();
  {
    std::lock_guard<std::mutex> l(register_m_);
    registration = std::move(registration_);
  }
  if (registration) registration->Invalidate();
  if (listener_) listener_->Invalidate();
  deadlines_->Stop();
}

void HelperTool::RegisterLoop() {
  for (;;) {
    Register();
    std::unique_lock<std::mutex> l(register_m_);
    if (register_cv_.wait_for(l, kRegisterInterval, [this] { return stopping_; })) return;
  }
}

void HelperTool::Register() {
  if (!settings_.connect_to_root) return;
  std::lock_guard<std::mutex> turn(register_turn_m_);
  auto c = settings_.connect_to_root();
  if (!c) return;
  c->SetRemoteInterface(TandrelHelperProtocol());
  c->Resume();
  if (!c->IsValid()) {
    // The root instance is not there this turn; the next turn tries again.
    HELPER_DEBUG("Unable to reach the root instance: " << c->EndReason());
    return;
  }
  // The root calls us back over this connection; what it calls comes from its peer, root.
  auto self = std::make_shared<Session>(*this, Caller{c->PeerPid(), c->PeerUid()});
  auto done = std::make_shared<Dispatch::Semaphore>();
  c->RemoteObjectProxy()->Call(M::kAddAgent, {Value::LocalObject(self), Value::Int(settings_.own_uid)},
                               [done](Xpc::CallResult) { done->Signal(); });
  (void)done->WaitFor(std::chrono::seconds(1));
  // A connection stays open until it is invalidated: the one before this is closed, so the
  // root instance holds at most one live proxy of us and we hold one connection.
  std::shared_ptr<Xpc::Connection> previous;
  {
    std::lock_guard<std::mutex> l(register_m_);
    if (!stopping_)
      previous = std::exchange(registration_, c);
    else
      previous = c;  // Stop closed the one it found; this late one goes as well
  }
  if (previous && previous != c) previous->Invalidate();
}

bool HelperTool::CallerMayName(const Caller& caller, uid_t uid, const char* method) const {
  if (caller.uid == 0 || caller.uid == uid) return true;
  HELPER_ERROR("Wrong uid: client with pid " << caller.pid << " and uid " << caller.uid << " named uid " << uid
                                             << " in " << method);
  return false;
}

void HelperTool::Invoke(const Caller& caller, const std::string& method, Xpc::Values& args, Xpc::ReplyHandle reply) {
  if (method == M::kAddAgent) {
    AddAgent(caller, args[0].AsProxy(), UidArg(args[1]), std::move(reply));
  } else if (method == M::kGetProcessIdentifiers) {
    GetProcessIdentifiers(caller, UidArg(args[0]), std::move(reply));
  } else if (method == M::kRegisterUpdateObserver) {
    RegisterObserver(caller, args[0].AsProxy(), args[1].AsText(), PidArg(args[2]), UidArg(args[3]), std::move(reply));
  } else if (method == M::kUnregisterUpdateObserver) {
    UnregisterObserver(caller, PidArg(args[0]), UidArg(args[1]), std::move(reply));
  } else if (method == M::kSendUpdateEvent) {
    SendUpdateEvent(caller, args[0].AsText(), args[1], UidArg(args[2]));
  } else {
    PerUserCall(caller, method, std::move(args), std::move(reply));
  }
}

std::shared_ptr<Xpc::Proxy> HelperTool::AgentWithUid(uid_t uid) {
  std::lock_guard<std::mutex> l(agents_m_);
  auto it = agents_.find(uid);
  if (it != agents_.end()) return it->second;
  HELPER_ERROR("Client with uid " << uid << " not found!");
  return nullptr;
}

std::size_t HelperTool::AgentCount() const {
  std::lock_guard<std::mutex> l(agents_m_);
  return agents_.size();
}

void HelperTool::AddAgent(const Caller& caller, std::shared_ptr<Xpc::Proxy> agent, uid_t uid, Xpc::ReplyHandle reply) {
  if (!CallerMayName(caller, uid, M::kAddAgent)) return reply.Reply({});
  if (!agent) return;  // nothing to keep, and nothing said
  {
    std::lock_guard<std::mutex> l(agents_m_);
    if (agents_.find(uid) == agents_.end()) HELPER_DEBUG("Agent registered. Count: " << agents_.size() + 1);
    agents_[uid] = std::move(agent);
  }
  reply.Reply({});
}

void HelperTool::GetProcessIdentifiers(const Caller& caller, uid_t uid, Xpc::ReplyHandle reply) {
  if (!CallerMayName(caller, uid, M::kGetProcessIdentifiers)) return reply.Reply({Value::Int(-1), Value::Int(-1)});
  const pid_t own = settings_.own_pid;
  if (!settings_.root_role) return reply.Reply({Value::Int(-1), Value::Int(own)});
  auto agent = AgentWithUid(uid);
  if (!agent) return reply.Reply({Value::Int(own), Value::Int(-1)});
  auto held = Share(std::move(reply));
  CallAgent(agent, M::kGetProcessIdentifiers, {Value::Int(uid)}, [held, own](Xpc::CallResult r) {
    // An agent that is gone, or says nothing, counts as none.
    std::int64_t agent_pid = r.ok() ? r.values[1].AsInt() : -1;
    held->Reply({Value::Int(own), Value::Int(agent_pid)});
  });
}

void HelperTool::CallAgent(const std::shared_ptr<Xpc::Proxy>& agent, const std::string& method, Xpc::Values args,
                           Xpc::ReplyCallback on_answer) {
  struct Once {
    std::atomic<bool> taken{false};
    Xpc::ReplyCallback answer;
    Deadlines::Key bound_key;
  };
  auto once = std::make_shared<Once>();
  once->answer = std::move(on_answer);
  // The pending call holds the state, the bound only looks for it.
  const std::weak_ptr<Once> waiting = once;
  const auto bound = settings_.forward_bound;
  once->bound_key = deadlines_->Arm(bound, [waiting, bound] {
    const auto pending = waiting.lock();
    if (!pending || pending->taken.exchange(true)) return;
    pending->answer({{}, HelperError("no answer within " + std::to_string(bound.count()) + " ms")});
  });
  // An answered call takes its bound away at once: at a high rate of calls the bounds of the
  // answered ones would otherwise pile up for the whole bound.
  const std::weak_ptr<Deadlines> deadlines = deadlines_;
  agent->Call(method, std::move(args), [once, deadlines](Xpc::CallResult r) {
    if (once->taken.exchange(true)) return;
    if (const auto d = deadlines.lock()) d->Cancel(once->bound_key);
    once->answer(std::move(r));
  });
}

void HelperTool::RegisterObserver(const Caller& caller, std::shared_ptr<Xpc::Proxy> observer, const std::string& role,
                                  pid_t pid, uid_t uid, Xpc::ReplyHandle reply) {
  HELPER_DEBUG("Going to register observer " << role << " with pid " << pid << " uid " << uid);
  if (!CallerMayName(caller, uid, M::kRegisterUpdateObserver)) return reply.Reply({});
  // Before macOS 13 there are no update events to relay: the caller only hears back.
  if (!DomainManagement::PlatformSupported()) return reply.Reply({});
  // The pid keys the observer's entry and decides when it is pruned: only root may register
  // for another process, and no one for a pid that names no single process.
  if (pid <= 0 || (caller.uid != 0 && pid != caller.pid)) {
    HELPER_ERROR("Observer " << role << " refused: pid " << pid << " is not the pid " << caller.pid
                             << " of the client");
    return reply.Reply({});
  }
  auto held = Share(std::move(reply));
  file_provider_queue_->Async([this, observer, role, pid, uid, held] {
    observers_.Register(uid, pid, ObserverInfo{role, observer});
    HELPER_INFO("Observer " << role << " registered with pid " << pid << " uid " << uid);
    held->Reply({});
  });
}

void HelperTool::UnregisterObserver(const Caller& caller, pid_t pid, uid_t uid, Xpc::ReplyHandle reply) {
  if (!CallerMayName(caller, uid, M::kUnregisterUpdateObserver)) return reply.Reply({});
  if (!DomainManagement::PlatformSupported()) return reply.Reply({});
  auto held = Share(std::move(reply));
  file_provider_queue_->Async([this, pid, uid, held] {
    observers_.Unregister(uid, pid);
    HELPER_INFO("Observer unregistered with pid " << pid << " uid " << uid);
    held->Reply({});
  });
}

void HelperTool::SendUpdateEvent(const Caller& caller, const std::string& name, const Value& data, uid_t uid) {
  if (!CallerMayName(caller, uid, M::kSendUpdateEvent)) return;
  if (!DomainManagement::PlatformSupported()) return;
  file_provider_queue_->Async([this, name, data, uid] {
    HELPER_DEBUG("Sending event " << name << " by uid " << uid << ": " << data.Describe());
    NotifyUpdate(name, data, uid);
  });
}

void HelperTool::NotifyUpdate(const std::string& name, const Value& data, uid_t uid) {
  (void)observers_.Notify(uid, name, data);
}

void HelperTool::PerUserCall(const Caller& caller, const std::string& method, Xpc::Values args,
                             Xpc::ReplyHandle reply) {
  const uid_t uid = PerUserUid(method, args);
  if (!CallerMayName(caller, uid, method.c_str())) return ReplyWithError(method, reply, HelperError(kWrongUid));
  if (IsDomainMethod(method) && !DomainManagement::PlatformSupported()) {
    // Before macOS 13 there is no domain to manage: the add says why, the others have nothing to do.
    if (method == M::kAddDomain) return reply.Reply({Value(), PlatformTooOldError()});
    return reply.Reply({Value()});
  }
  Dispatch::Queue* queue = file_provider_queue_.get();
  if (method == M::kPerformJexRequest)
    queue = tes_request_queue_.get();
  else if (method == M::kOpenPath || method == M::kAskPassword)
    queue = &Dispatch::GlobalQueue(Dispatch::Qos::UserInitiated);
  auto held = Share(std::move(reply));
  auto shared_args = std::make_shared<Xpc::Values>(std::move(args));
  queue->Async([this, method, shared_args, held, uid] {
    const Xpc::Values& a = *shared_args;
    if (!settings_.root_role) {
      if (!IsOwnUid(uid)) {
        HELPER_ERROR("Wrong uid: uid " << uid << " is not ours in " << method);
        return ReplyWithError(method, *held, HelperError(kWrongUid));
      }
      return DoPerUserWork(method, a, std::move(*held));
    }
    auto agent = AgentWithUid(uid);
    if (!agent) {
      const char* text = method == M::kAddDomain ? kAgentNotReady : kAgentNotFound;
      return ReplyWithError(method, *held, HelperError(text));
    }
    if (method == M::kPerformJexRequest)
      HELPER_DEBUG("Performing " << a[1].AsText() << " jex request to " << a[2].AsText() << " by client with uid "
                                 << uid);
    else if (method == M::kOpenPath)
      HELPER_INFO("Opening path in the Finder: " << a[0].AsText());
    else if (method == M::kAskPassword)
      HELPER_DEBUG("Password request for path received: " << a[1].AsText());
    else if (method == M::kAddDomain)
      HELPER_DEBUG("Adding domain");
    else if (method == M::kRemoveDomain)
      HELPER_DEBUG("Removing domain");
    else
      HELPER_DEBUG("Updating working set by uid " << uid);
    // The agent's answer goes back unchanged; an agent that is gone (its connection ends
    // with the call pending, or ended before) or says nothing within the bound is answered
    // for, so no caller waits forever.
    CallAgent(agent, method, a, [held, method, uid](Xpc::CallResult r) {
      if (r.ok()) return held->Reply(std::move(r.values));
      HELPER_ERROR("Agent with uid " << uid << " did not answer " << method << ": " << ErrorDescription(*r.error));
      ReplyWithError(method, *held, HelperError(kAgentNotAnswering));
    });
  });
}

void HelperTool::DoPerUserWork(const std::string& method, const Xpc::Values& a, Xpc::ReplyHandle reply) {
  if (method == M::kPerformJexRequest) {
    auto r = PerformJexRequest(a[1].AsText(), a[2].AsText(), a[3].AsText());
    reply.Reply({TextOrNull(r.body), ErrorOrNull(r.error)});
  } else if (method == M::kOpenPath) {
    (void)OpenPath(a[0].AsText());
    reply.Reply({});
  } else if (method == M::kAskPassword) {
    AskPasswordIfNeeded(a[1].AsText());
    reply.Reply({});
  } else if (method == M::kAddDomain) {
    auto r = settings_.domains->AddDomainByUid();
    reply.Reply({r.error ? Value() : Value::String(r.path), ErrorOrNull(r.error)});
  } else if (method == M::kRemoveDomain) {
    // Removal failures are logged where they happen; the caller only hears that it is done.
    settings_.domains->RemoveDomainByUid();
    reply.Reply({Value()});
  } else if (method == M::kUpdateWorkingSet) {
    reply.Reply({ErrorOrNull(settings_.domains->UpdateWorkingSetByUid(a[1].AsStringSet()))});
  }
}

}  // namespace Harbrix
