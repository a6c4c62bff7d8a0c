/*
 * Relays update events to the observers registered under a user id. Notify copies that user's
 * entries under the mutex and works on the copy, so the liveness check and the send run unlocked
 * while registrations may change. The shared pointers in the copy keep each proxy alive until the
 * pass ends, even if Unregister drops it meanwhile. A dead process is noticed only during Notify,
 * which then takes the lock again to erase its entry.
 */
#include "mac_helper_tool/tool/observer_table.h"

#include <errno.h>
#include <signal.h>

#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/protocol/helper_protocol.h"
#include "mac_helper_tool/tool/helper_log.h"

namespace Harbrix {

namespace {

// A process of another user answers EPERM: it is alive, only not ours to signal.
bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

ObserverTable::ObserverTable(IsGone is_gone) : is_gone_(is_gone ? std::move(is_gone) : IsGone(ProcessIsGone)) {}

void ObserverTable::Register(uid_t uid, pid_t pid, ObserverInfo info) {
  std::lock_guard<std::mutex> l(m_);
  observers_[uid][pid] = std::move(info);
}

void ObserverTable::Unregister(uid_t uid, pid_t pid) {
  std::lock_guard<std::mutex> l(m_);
  auto it = observers_.find(uid);
  // The user's inner map stays even when its last entry goes; CountFor then gives 0, just as for
  // an unknown user.
  if (it != observers_.end()) it->second.erase(pid);
}

std::size_t ObserverTable::Notify(uid_t uid, const std::string& name, const Xpc::Value& data) {
  std::map<pid_t, ObserverInfo> copy;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = observers_.find(uid);
    if (it == observers_.end()) return 0;
    copy = it->second;
  }
  std::size_t sent = 0;
  for (const auto& [pid, info] : copy) {
    if (is_gone_(pid)) {
      {
        std::lock_guard<std::mutex> l(m_);
        auto it = observers_.find(uid);
        // Only the entry we saw: a process id reused by a new registration meanwhile stays.
        if (it != observers_.end()) {
          auto e = it->second.find(pid);
          if (e != it->second.end() && e->second.observer == info.observer) it->second.erase(e);
        }
      }
      HELPER_INFO("Observer with pid " << pid << " uid " << uid << " is gone and was removed");
      continue;
    }
    // An error leaves the entry in place, so the next event tries it again; with two live
    // observers and one failed send the result is 1.
    if (auto error = info.observer->Send(Method::kDidReceiveUpdateEvent, {Xpc::Value::String(name), data})) {
      HELPER_ERROR("Unable to send event " << name << " to the observer with pid " << pid << " uid " << uid << ": "
                                           << ErrorDescription(*error));
      continue;
    }
    ++sent;
  }
  return sent;
}

std::size_t ObserverTable::CountFor(uid_t uid) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = observers_.find(uid);
  return it == observers_.end() ? 0 : it->second.size();
}

}  // namespace Harbrix
