// The observer the extension registers with the helper: the helper calls it over the
// connection for every update event of the user, and it hands each event on to its block on
// the global user-initiated queue, so the connection's thread is free at once and events are
// handled concurrently, in no guaranteed order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "standin/xpc/connection.h"

namespace Tandrel {

class UpdateEventObserver : public Xpc::Object, public std::enable_shared_from_this<UpdateEventObserver> {
 public:
  using Block = std::function<void(const std::string& name, const Xpc::Value& data)>;
  // A block is required; an empty one is a programming error.
  static std::shared_ptr<UpdateEventObserver> Make(Block block);

  // The protocol's one method, as the connection delivers it.
  void Invoke(const std::string& method, Xpc::Values& args, Xpc::ReplyHandle reply) override;
  // The same, as a call in this process.
  void DidReceiveUpdateEvent(const std::string& name, const Xpc::Value& data);

 private:
  explicit UpdateEventObserver(Block block) : block_(std::move(block)) {}
  const Block block_;
};

}  // namespace Tandrel
