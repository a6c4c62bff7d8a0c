// Who hears update events: per user id, one observer per process id, each with the role it
// gave. The table is read and written under its own lock and never held while an observer is
// called, so a slow or dead observer holds up nobody else.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standin/xpc/connection.h"

namespace Harbrix {

struct ObserverInfo {
  std::string role;
  std::shared_ptr<Xpc::Proxy> observer;
};

class ObserverTable {
 public:
  // Whether a process is gone for good (no such process). The default asks kill(pid, 0).
  using IsGone = std::function<bool(pid_t)>;
  explicit ObserverTable(IsGone is_gone = {});

  // A second registration of the same user and process replaces the first.
  void Register(uid_t uid, pid_t pid, ObserverInfo info);
  // Nothing happens when the user or the process has no entry.
  void Unregister(uid_t uid, pid_t pid);
  // Sends the event one-way to every observer of the user, the sender included; an observer
  // whose process is gone is removed and sent nothing. Returns how many were sent the event.
  std::size_t Notify(uid_t uid, const std::string& name, const Xpc::Value& data);

  // The process ids registered for a user, for log lines and tests.
  std::size_t CountFor(uid_t uid) const;

 private:
  IsGone is_gone_;
  mutable std::mutex m_;
  std::map<uid_t, std::map<pid_t, ObserverInfo>> observers_;
};

}  // namespace Harbrix
