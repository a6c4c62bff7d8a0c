/*
 * Turns an incoming call into a run of the block given to Make: Invoke filters the call, and
 * DidReceiveUpdateEvent queues the block on a concurrent global queue, so events may overlap or
 * finish out of order.
 */
#include "file_provider_extension/update_event_observer.h"

#include <stdexcept>

#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/dispatch/dispatch.h"

namespace Tandrel {

std::shared_ptr<UpdateEventObserver> UpdateEventObserver::Make(Block block) {
  // Refused here, in the caller's thread, rather than when the first event runs on the queue.
  if (!block) throw std::invalid_argument("UpdateEventObserver.m: Block must be not nil!");
  return std::shared_ptr<UpdateEventObserver>(new UpdateEventObserver(std::move(block)));
}

void UpdateEventObserver::Invoke(const std::string& method, Xpc::Values& args, Xpc::ReplyHandle) {
  // The interface check let only the one method with a text and a dictionary through.
  if (method != Harbrix::Method::kDidReceiveUpdateEvent || args.size() != 2) return;
  DidReceiveUpdateEvent(args[0].AsText(), args[1]);
}

void UpdateEventObserver::DidReceiveUpdateEvent(const std::string& name, const Xpc::Value& data) {
  // A queued event doesn't keep the observer alive: if the last owner lets go first, the event is
  // dropped. Name and data are captured by value because the caller's references may end before
  // the block runs.
  std::weak_ptr<UpdateEventObserver> weak = weak_from_this();
  Dispatch::GlobalQueue(Dispatch::Qos::UserInitiated).Async([weak, name, data] {
    if (auto self = weak.lock()) self->block_(name, data);
  });
}

}  // namespace Tandrel
