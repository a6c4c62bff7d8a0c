// The helper's protocol: the eleven methods its clients call, with what their arguments and
// replies hold, and the protocol of an update-event observer. Every call that reaches the
// helper has been held against these first. User ids are unsigned 32-bit and process ids
// signed 32-bit integers; texts, sets and dictionaries may not be null.
#pragma once

#include <memory>

#include "standin/xpc/interface.h"

namespace Harbrix {

namespace Method {
inline constexpr const char* kAddAgent = "addAgent:byUid:withReply:";
inline constexpr const char* kGetProcessIdentifiers = "getProcessIdentifiersByUid:withReply:";
inline constexpr const char* kPerformJexRequest = "performJexRequestByUid:method:path:body:reply:";
inline constexpr const char* kOpenPath = "openPath:byUid:withReply:";
inline constexpr const char* kAskPassword = "askPasswordByUid:forPath:withReply:";
inline constexpr const char* kAddDomain = "addDomainByUid:withReply:";
inline constexpr const char* kRemoveDomain = "removeDomainByUid:withReply:";
inline constexpr const char* kUpdateWorkingSet = "updateWorkingSetByUid:evictDownloadedIdentifiers:withReply:";
inline constexpr const char* kSendUpdateEvent = "sendUpdateEventName:data:byUid:";
inline constexpr const char* kRegisterUpdateObserver = "registerUpdateObserver:role:pid:byUid:withReply:";
inline constexpr const char* kUnregisterUpdateObserver = "unregisterUpdateObserverWithPid:byUid:withReply:";
// The observer's one method; its second part reads "date:" and carries the event's data.
inline constexpr const char* kDidReceiveUpdateEvent = "didReceiveUpdateEventName:date:";
}  // namespace Method

// The protocol as the helper exports it and its clients call it, built once per process: the
// agent of addAgent and the observer of registerUpdateObserver travel as proxies.
std::shared_ptr<const Xpc::Interface> TandrelHelperProtocol();

// The same methods as the helper calls them on a registered agent; no method there carries a
// proxy, so the two methods that would take one cannot be called through it.
std::shared_ptr<const Xpc::Interface> AgentProtocol();

// An observer of update events: one one-way method (text name, dictionary data).
std::shared_ptr<const Xpc::Interface> UpdateEventObserverProtocol();

}  // namespace Harbrix
