/*
 * Builds the method tables that calls are checked against, each on first use and shared as const
 * from then on. One builder lists the methods for both the helper and the agent, so a forwarded
 * call meets the same argument and reply shapes on both legs. The two tables differ only in the
 * interfaces handed in for the object arguments.
 */
#include "mac_helper_tool/protocol/helper_protocol.h"

namespace Harbrix {
namespace {

using Xpc::Arg;
using K = Xpc::Value::Kind;

std::shared_ptr<const Xpc::Interface> Build(std::shared_ptr<const Xpc::Interface> agent,
                                            std::shared_ptr<const Xpc::Interface> observer) {
  auto i = std::make_shared<Xpc::Interface>("TandrelHelperProtocol");
  const Arg uid = Arg::UInt32(), pid = Arg::Int32(), text = Arg::Of(K::String);
  const Arg error = Arg::Nullable(K::Error);
  auto object = [](std::shared_ptr<const Xpc::Interface> of) {
    // Without an interface the argument cannot be passed at all: that call always fails.
    return of ? Arg::ObjectOf(std::move(of)) : Arg{K::Object};
  };
  // Each entry reads name, arguments, whether a reply comes, reply values. True with an empty list
  // is a bare acknowledgement the caller can wait for.
  i->Add({Method::kAddAgent, {object(agent), uid}, true, {}});
  i->Add({Method::kGetProcessIdentifiers, {uid}, true, {pid, pid}});
  // Both reply values may be null: a success without a body answers with two nulls.
  i->Add({Method::kPerformJexRequest, {uid, text, text, text}, true, {Arg::Nullable(K::String), error}});
  i->Add({Method::kOpenPath, {text, uid}, true, {}});
  i->Add({Method::kAskPassword, {uid, text}, true, {}});
  i->Add({Method::kAddDomain, {uid}, true, {Arg::Nullable(K::String), error}});
  i->Add({Method::kRemoveDomain, {uid}, true, {error}});
  i->Add({Method::kUpdateWorkingSet, {uid, Arg::Of(K::StringSet)}, true, {error}});
  // The one call here without a reply, so its sender learns of no failure from the helper.
  i->Add({Method::kSendUpdateEvent, {text, Arg::Of(K::Dictionary), uid}, false, {}});
  i->Add({Method::kRegisterUpdateObserver, {object(observer), text, pid, uid}, true, {}});
  i->Add({Method::kUnregisterUpdateObserver, {pid, uid}, true, {}});
  return i;
}

}  // namespace

std::shared_ptr<const Xpc::Interface> UpdateEventObserverProtocol() {
  static const auto i = [] {
    auto i = std::make_shared<Xpc::Interface>("UpdateEventObserver");
    i->Add({Method::kDidReceiveUpdateEvent, {Arg::Of(K::String), Arg::Of(K::Dictionary)}, false, {}});
    return std::shared_ptr<const Xpc::Interface>(i);
  }();
  return i;
}

std::shared_ptr<const Xpc::Interface> AgentProtocol() {
  static const auto i = Build(nullptr, nullptr);
  return i;
}

std::shared_ptr<const Xpc::Interface> TandrelHelperProtocol() {
  static const auto i = Build(AgentProtocol(), UpdateEventObserverProtocol());
  return i;
}

}  // namespace Harbrix
