// The interface the tests and their peer program share, and the peer's server object.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/xpc/connection.h"

namespace XpcTest {

using Xpc::Arg;
using Xpc::Value;
using K = Value::Kind;

// The inner function runs once, on the first call, and every later call hands out the same
// interface. ServerInterface is built in the same way.
inline std::shared_ptr<const Xpc::Interface> ObserverInterface() {
  static auto i = [] {
    auto i = std::make_shared<Xpc::Interface>("Observer");
    i->Add({"note", {{K::String}}, true, {{K::String}}});
    return i;
  }();
  return i;
}

inline std::shared_ptr<const Xpc::Interface> ServerInterface() {
  static auto i = [] {
    auto i = std::make_shared<Xpc::Interface>("Server");
    i->Add({"echo", {{K::Array}}, true, {{K::Array}}});
    i->Add({"whoami", {}, true, {{K::Int}, {K::Int}, {K::Int}}});
    i->Add({"hold", {{K::Int}}, true, {{K::Int}}});
    i->Add({"drop", {}, true, {}});
    // The object argument names its own interface, the one that declares the "note" method Invoke
    // calls on the received proxy.
    i->Add({"callBack", {{K::Object, false, ObserverInterface()}, {K::String}}, true, {{K::String}}});
    i->Add({"event", {{K::Int}}, false, {}});
    i->Add({"put", {{K::Bytes}}, false, {}});  // taken and forgotten
    i->Add({"eventsSeen", {}, true, {{K::Int}, {K::Bool}}});
    i->Add({"takeText", {{K::String, true}}, true, {}});
    i->Add({"takeUid", {Arg::UInt32()}, true, {}});
    return i;
  }();
  return i;
}

// A value of every kind but object, nested.
inline Value EveryKind() {
  // The picks sit at the edges of the encoding: the lowest integer, a NaN that only a bitwise
  // comparison finds equal, empty texts and containers, and bytes that are not UTF-8. The byte
  // string needs its length of 4 because it starts with a zero byte. The first non-ASCII text is
  // split in two because the "e" after \x9F would otherwise be read as one more hex digit.
  return Value::MakeArray({
      Value(),
      Value::Bool(true),
      Value::Bool(false),
      Value::Int(std::numeric_limits<std::int64_t>::min()),
      Value::Int(-1),
      Value::Double(-0.5),
      Value::Double(std::numeric_limits<double>::quiet_NaN()),
      Value::Double(std::numeric_limits<double>::infinity()),
      Value::String(""),
      Value::String("Gr\xC3\xBC\xC3\x9F"
                    "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80"),
      Value::Bytes(std::string("\0\xFF\xC0\x80", 4)),
      Value::Date(1766700000.25),
      Value::MakeArray({}),
      Value::MakeDictionary({{"name", Value::String("a")},
                             {"", Value::Int(2)},
                             {"nested", Value::MakeDictionary({{"x", Value::MakeArray({Value()})}})}}),
      Value::MakeStringSet({"id-1", "id-2", ""}),
      Value::Error("com.example.helper", 0, {{"NSLocalizedDescription", Value::String("Wrong uid")}}),
  });
}

// One per connection: events are counted per connection, so each client sees its own.
class Server : public Xpc::Object {
 public:
  // The pointer is weak because AcceptAll hands this object to the same connection; a shared
  // pointer back could keep both alive for good.
  explicit Server(std::weak_ptr<Xpc::Connection> c) : connection_(std::move(c)) {}
  void Invoke(const std::string& method, Xpc::Values& args, Xpc::ReplyHandle reply) override {
    if (method == "echo") {
      reply.Reply({args[0]});
    } else if (method == "whoami") {
      // When the connection is already gone, the answer carries default credentials instead of
      // failing.
      auto c = connection_.lock();
      auto p = c ? c->Peer() : Xpc::PeerCredentials{};
      reply.Reply({Value::Int(p.pid), Value::Int(p.uid), Value::Int(p.gid)});
    } else if (method == "hold") {
      // Keeping the handle leaves the call open for as long as this object lives. The lock is
      // there because Held may be asked from another thread.
      std::lock_guard<std::mutex> l(m_);
      held_.push_back(std::move(reply));
    } else if (method == "drop") {
      // The handle goes out of scope unanswered.
    } else if (method == "callBack") {
      auto observer = args[0].AsProxy();
      // The answer comes after Invoke has returned, so the callback keeps the handle alive through
      // this pointer. For the text "hi" the observer is sent "hi!", and its reply, or "failed",
      // becomes the reply to the first call.
      auto shared = std::make_shared<Xpc::ReplyHandle>(std::move(reply));
      observer->Call("note", {Value::String(args[1].AsText() + "!")}, [shared](Xpc::CallResult r) {
        shared->Reply({Value::String(r.ok() ? r.values[0].AsText() : "failed")});
      });
    } else if (method == "event") {
      // Events must be numbered from 0 without gaps. After 0 and 2 the count is 2 but the flag is
      // false, and it stays false whatever follows.
      if (args[0].AsInt() != events_) in_order_ = false;
      ++events_;
    } else if (method == "eventsSeen") {
      reply.Reply({Value::Int(events_), Value::Bool(in_order_)});
    } else if (method == "takeText") {
      reply.Reply({});
    }
  }
  std::size_t Held() {
    std::lock_guard<std::mutex> l(m_);
    return held_.size();
  }

 private:
  std::weak_ptr<Xpc::Connection> connection_;
  std::mutex m_;
  std::vector<Xpc::ReplyHandle> held_;
  std::int64_t events_ = 0;  // only the connection's thread touches these
  bool in_order_ = true;
};

// What a listener's delegate does for the test server: every peer is accepted.
inline bool AcceptAll(const std::shared_ptr<Xpc::Connection>& c) {
  c->SetExportedInterface(ServerInterface());
  c->SetExportedObject(std::make_shared<Server>(c));
  return true;
}

// A resumed client of the test server at a path.
inline std::shared_ptr<Xpc::Connection> ClientOf(
    const std::string& path, std::chrono::milliseconds send_timeout = Xpc::Connection::kDefaultSendTimeout) {
  // The test server may run as any user, so the client does not ask for a privileged one.
  // Interface and timeout are set before Resume so that they hold from the start.
  auto c = Xpc::Connection::ToSocketPath(path, false);
  c->SetRemoteInterface(ServerInterface());
  c->SetSendTimeout(send_timeout);
  c->Resume();
  return c;
}

}  // namespace XpcTest
