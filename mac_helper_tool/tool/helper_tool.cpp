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
  s.peer_allowed = [](pid_t pid, uid_t uid) { return CodeSign::IsClientAllowedToConnect(pid, uid); };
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
    listener_->SetConnectionLimits({kMaxConnections, kMaxConnectionsPerUser, kRootReservedConnections});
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
  // The connection's senders are judged like its peer: a process that connected may hand the
  // socket to another one, or run other code by the time it writes.
  auto senders = settings_.peer_allowed ? std::make_shared<CodeSign::SenderCheck>(settings_.peer_allowed) : nullptr;
  if (!senders || !senders->Allowed(peer.pid, peer.uid)) {
    HELPER_ERROR("Client with pid " << peer.pid << " was refused to connect");
    return false;
  }
  connection->SetSenderCheck([senders, connector = peer.pid](const Xpc::PeerCredentials& sender) {
    if (senders->Allowed(sender.pid, sender.uid)) return true;
    HELPER_ERROR("Client with pid " << connector << " was disconnected: a message came from pid " << sender.pid
                                    << ", which may not talk to us");
    return false;
  });
  connection->SetSendTimeout(settings_.send_timeout);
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
  std::vector<std::shared_ptr<Xpc::Connection>> registrations;
  {
    std::lock_guard<std::mutex> l(register_m_);
    stopping_ = true;
    loop = std::move(register_thread_);
  }
  register_cv_.notify_all();
  if (loop.joinable()) loop.join();
  {
    std::lock_guard<std::mutex> l(register_m_);
    registrations = {std::move(registration_), std::move(unanswered_)};
    for (auto& earlier : earlier_)
      if (auto c = earlier.lock()) registrations.push_back(std::move(c));
    earlier_.clear();
  }
  for (auto& c : registrations)
    if (c) c->Invalidate();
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
  {
    // The last turn's registration that never heard back is no registration: it goes. One that
    // heard back late is the root's newest, and the root closes it once it is replaced.
    std::shared_ptr<Xpc::Connection> stale;
    {
      std::lock_guard<std::mutex> l(register_m_);
      if (unanswered_ && !unanswered_replied_->load())
        stale = unanswered_;
      else if (unanswered_)
        earlier_.push_back(unanswered_);
      unanswered_.reset();
      unanswered_replied_.reset();
    }
    if (stale) stale->Invalidate();
  }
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
  auto replied = std::make_shared<std::atomic<bool>>(false);
  c->RemoteObjectProxy()->Call(M::kAddAgent, {Value::LocalObject(self), Value::Int(settings_.own_uid)},
                               [done, replied](Xpc::CallResult r) {
                                 if (r.ok()) replied->store(true);
                                 done->Signal();
                               });
  const bool answered = done->WaitFor(std::chrono::seconds(1));
  // The registrations before this one are not closed here: the root may be waiting on them
  // for our answers to its calls, and closes each itself when it no longer needs it. Until
  // this one is confirmed, the one before stays the registration.
  bool close_now = false;
  {
    std::lock_guard<std::mutex> l(register_m_);
    std::erase_if(earlier_, [](const std::weak_ptr<Xpc::Connection>& e) { return e.expired(); });
    if (stopping_) {
      close_now = true;  // Stop closed the ones it found; this late one goes as well
    } else if (replied->load()) {
      if (registration_) earlier_.push_back(registration_);
      registration_ = c;
    } else if (!answered) {
      unanswered_ = c;
      unanswered_replied_ = replied;
    } else {
      close_now = true;  // the call failed: the connection has ended, or the root said no
    }
  }
  if (close_now) c->Invalidate();
  if (!replied->load() && !close_now) HELPER_DEBUG("No reply to the registration within 1 s");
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
  if (it != agents_.end()) return it->second->proxy;
  HELPER_ERROR("Client with uid " << uid << " not found!");
  return nullptr;
}

std::shared_ptr<HelperTool::AgentLink> HelperTool::TakeAgent(uid_t uid) {
  std::lock_guard<std::mutex> l(agents_m_);
  auto it = agents_.find(uid);
  if (it == agents_.end()) {
    HELPER_ERROR("Client with uid " << uid << " not found!");
    return nullptr;
  }
  std::lock_guard<std::mutex> held(it->second->m);
  ++it->second->in_flight;
  return it->second;
}

void HelperTool::ReleaseAgent(const std::shared_ptr<AgentLink>& link) {
  {
    std::lock_guard<std::mutex> l(link->m);
    if (--link->in_flight > 0 || !link->replaced) return;
  }
  link->proxy->GetConnection()->Invalidate();
}

std::size_t HelperTool::AgentCount() const {
  std::lock_guard<std::mutex> l(agents_m_);
  return agents_.size();
}

void HelperTool::AddAgent(const Caller& caller, std::shared_ptr<Xpc::Proxy> agent, uid_t uid, Xpc::ReplyHandle reply) {
  if (!CallerMayName(caller, uid, M::kAddAgent)) return reply.Reply({});
  if (!agent) return;  // nothing to keep, and nothing said
  std::shared_ptr<Xpc::Connection> done_with;
  {
    std::lock_guard<std::mutex> l(agents_m_);
    auto& entry = agents_[uid];
    if (!entry) HELPER_DEBUG("Agent registered. Count: " << agents_.size());
    auto link = std::make_shared<AgentLink>();
    link->proxy = std::move(agent);
    // The registration replaced stays open for the calls forwarded over it, and closes with
    // the last of them.
    if (entry && entry->proxy->GetConnection() != link->proxy->GetConnection()) {
      std::lock_guard<std::mutex> old(entry->m);
      entry->replaced = true;
      if (entry->in_flight == 0) done_with = entry->proxy->GetConnection();
    }
    entry = std::move(link);
  }
  reply.Reply({});
  if (done_with) done_with->Invalidate();
}

void HelperTool::GetProcessIdentifiers(const Caller& caller, uid_t uid, Xpc::ReplyHandle reply) {
  if (!CallerMayName(caller, uid, M::kGetProcessIdentifiers)) return reply.Reply({Value::Int(-1), Value::Int(-1)});
  const pid_t own = settings_.own_pid;
  if (!settings_.root_role) return reply.Reply({Value::Int(-1), Value::Int(own)});
  auto agent = TakeAgent(uid);
  if (!agent) return reply.Reply({Value::Int(own), Value::Int(-1)});
  auto held = Share(std::move(reply));
  CallAgent(agent, M::kGetProcessIdentifiers, {Value::Int(uid)}, [held, own](Xpc::CallResult r) {
    // An agent that is gone, or says nothing, counts as none.
    std::int64_t agent_pid = r.ok() ? r.values[1].AsInt() : -1;
    held->Reply({Value::Int(own), Value::Int(agent_pid)});
  });
}

void HelperTool::CallAgent(const std::shared_ptr<AgentLink>& link, const std::string& method, Xpc::Values args,
                           Xpc::ReplyCallback on_answer) {
  struct Once {
    std::atomic<bool> taken{false};
    Xpc::ReplyCallback answer;
    Deadlines::Key bound_key;
  };
  auto once = std::make_shared<Once>();
  // Whichever comes first, the answer or the bound, ends the call and lets go of the link.
  once->answer = [link, answer = std::move(on_answer)](Xpc::CallResult r) {
    answer(std::move(r));
    ReleaseAgent(link);
  };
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
  link->proxy->Call(method, std::move(args), [once, deadlines](Xpc::CallResult r) {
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
    auto agent = TakeAgent(uid);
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
