// The helper's single service object, in both roles: its listener on the helper's service,
// its two queues, its agent table and its observer table, and the protocol's eleven methods.
// Run as root it serves every client of the drive and forwards each per-user call to the
// agent registered for the user id named in the call; run as any other user it is that
// user's agent, doing the per-user work and registering itself with the root instance.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mac_helper_tool/tool/deadlines.h"
#include "mac_helper_tool/tool/observer_table.h"
#include "standin/dispatch/dispatch.h"
#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"

namespace Harbrix {

class DomainManagement;

// How long the root instance waits for an agent's answer to a call it forwarded. A call
// keeps the connection it went out on, also when the agent registers again meanwhile: the
// root closes a replaced registration only once the calls forwarded over it are over. A
// working agent answers within the bound; a call still unanswered after it comes from an
// agent that is alive but answers nothing, and the bound answers for it.
inline constexpr std::chrono::milliseconds kForwardBound{20000};

// How many connections the helper's listener keeps open: in all, per user, and of those the
// places only root's connections may take, so that one user's clients can crowd out neither
// the other users nor root.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxConnectionsPerUser = 64;
inline constexpr std::size_t kRootReservedConnections = 64;

// Who called, as the kernel saw the connection's peer.
struct Caller {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
};

class HelperTool {
 public:
  struct Settings {
    bool root_role = false;
    uid_t own_uid = 0;
    pid_t own_pid = 0;
    // Whether a process (pid, uid) may talk to us (the code-signing check): the one that
    // connects, and each one that sends us a message.
    std::function<bool(pid_t, uid_t)> peer_allowed;
    std::function<std::unique_ptr<Xpc::Listener>()> make_listener;
    // A connection that reaches the root daemon's instance (per-user role).
    std::function<std::shared_ptr<Xpc::Connection>()> connect_to_root;
    ObserverTable::IsGone observer_gone;  // default: kill(pid, 0) says no such process
    // The File Provider domain's manager; default: the process's one.
    std::shared_ptr<DomainManagement> domains;
    // Root role: the answer a forwarded call gets when its agent says nothing for this long.
    std::chrono::milliseconds forward_bound = kForwardBound;
    // How long a client may leave a message of ours untaken before its connection ends: as
    // long as an agent has to answer. The relay's queue waits for no client longer.
    std::chrono::milliseconds send_timeout = kForwardBound;
  };
  // What this process is: the role from getuid(), the service's own listener and peers.
  static Settings ProcessSettings();
  // The process's one object, made on first use with ProcessSettings().
  static HelperTool& Instance();

  explicit HelperTool(Settings settings);
  ~HelperTool();
  HelperTool(const HelperTool&) = delete;
  HelperTool& operator=(const HelperTool&) = delete;

  bool IsRootRole() const { return settings_.root_role; }

  // The listener's delegate: the peer check, then our protocol exported to the connection.
  bool ShouldAcceptNewConnection(const std::shared_ptr<Xpc::Connection>& connection);
  // Starts the listener; in the per-user role also the registration loop.
  [[nodiscard]] bool Start(std::string& error);
  // Start, then serve until the process is ended; returns only when Start failed.
  [[nodiscard]] int Run();
  // Stops the registration loop and the listener (tests; the service is ended from outside).
  void Stop();

  // One registration with the root instance; waits at most 1 s for its reply. The earlier
  // registrations are let go without closing them: the root closes each once it has replaced
  // it and the calls forwarded over it are answered. One that got no reply stays open
  // until the next turn (a late reply makes it the registration) and is closed then.
  void Register();
  // How often the per-user role registers.
  static constexpr std::chrono::seconds kRegisterInterval{15};

  // The protocol's methods as a connection's peer calls them.
  void Invoke(const Caller& caller, const std::string& method, Xpc::Values& args, Xpc::ReplyHandle reply);

  // The relay: hands the event to every observer of the uid registered with this instance.
  void NotifyUpdate(const std::string& name, const Xpc::Value& data, uid_t uid);

  std::shared_ptr<Xpc::Proxy> AgentWithUid(uid_t uid);
  std::size_t AgentCount() const;
  const ObserverTable& Observers() const { return observers_; }

 private:
  // The uid argument fits the caller: its own, or anything when the caller is root.
  bool CallerMayName(const Caller& caller, uid_t uid, const char* method) const;
  // Per-user role: work only for our own user.
  bool IsOwnUid(uid_t uid) const { return uid == settings_.own_uid; }

  void AddAgent(const Caller& caller, std::shared_ptr<Xpc::Proxy> agent, uid_t uid, Xpc::ReplyHandle reply);
  void GetProcessIdentifiers(const Caller& caller, uid_t uid, Xpc::ReplyHandle reply);
  void RegisterObserver(const Caller& caller, std::shared_ptr<Xpc::Proxy> observer, const std::string& role, pid_t pid,
                        uid_t uid, Xpc::ReplyHandle reply);
  void UnregisterObserver(const Caller& caller, pid_t pid, uid_t uid, Xpc::ReplyHandle reply);
  void SendUpdateEvent(const Caller& caller, const std::string& name, const Xpc::Value& data, uid_t uid);
  // Methods 3 to 8: refused, forwarded (root) or done here (per-user).
  void PerUserCall(const Caller& caller, const std::string& method, Xpc::Values args, Xpc::ReplyHandle reply);
  void DoPerUserWork(const std::string& method, const Xpc::Values& args, Xpc::ReplyHandle reply);
  void RegisterLoop();
  // One registration of an agent as the root instance holds it, and the forwarded calls over
  // it not yet over. A replaced one's connection closes when the last of them is.
  // An answer may come after this object is gone: the link has its own lock, taken after
  // agents_m_ where both are held.
  struct AgentLink {
    std::shared_ptr<Xpc::Proxy> proxy;
    std::mutex m;
    std::size_t in_flight = 0;
    bool replaced = false;
  };
  // The uid's agent, with one more call in flight on it; none (and the error line) without.
  std::shared_ptr<AgentLink> TakeAgent(uid_t uid);
  static void ReleaseAgent(const std::shared_ptr<AgentLink>& link);
  // Calls the agent; on_answer gets its result, or a failure once the forward bound has
  // passed without one, whichever comes first (the other is dropped). Releases the link then.
  void CallAgent(const std::shared_ptr<AgentLink>& link, const std::string& method, Xpc::Values args,
                 Xpc::ReplyCallback on_answer);

  Settings settings_;
  std::unique_ptr<Xpc::Listener> listener_;
  std::shared_ptr<Dispatch::Queue> tes_request_queue_;
  std::shared_ptr<Dispatch::Queue> file_provider_queue_;

  mutable std::mutex agents_m_;
  std::map<uid_t, std::shared_ptr<AgentLink>> agents_;
  ObserverTable observers_;
  // The forward bounds, root role. Shared: a call's answer may come after this object is
  // gone, and it then finds nothing to cancel.
  std::shared_ptr<Deadlines> deadlines_ = std::make_shared<Deadlines>();

  std::mutex register_m_;
  // One registration at a time: a turn that finished late must not replace, and close, the
  // connection of a turn that started after it.
  std::mutex register_turn_m_;
  std::condition_variable register_cv_;
  bool stopping_ = false;
  bool loop_running_ = false;
  std::thread register_thread_;
  // Per-user role: the latest confirmed registration, the one of the last turn that had no
  // reply yet (with whether one came since), and the earlier ones the root may still hold.
  std::shared_ptr<Xpc::Connection> registration_;
  std::shared_ptr<Xpc::Connection> unanswered_;
  std::shared_ptr<std::atomic<bool>> unanswered_replied_;
  std::vector<std::weak_ptr<Xpc::Connection>> earlier_;
};

}  // namespace Harbrix
