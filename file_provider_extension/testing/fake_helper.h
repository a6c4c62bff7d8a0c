// The helper as the extension's unit tests need it: a listener on a socket of the test's own
// that takes the extension's registration, records every update event it sends, can answer
// listings by itself and hands the test's events to the registered observer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mac_helper_tool/protocol/helper_protocol.h"
#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"

namespace ExtensionTest {

struct SentEvent {
  std::string name;
  Xpc::Value data;
};

// Made shared: the connections' handlers hold it, since a call may still be handled after the
// test let go of it.
class FakeHelper : public std::enable_shared_from_this<FakeHelper> {
 public:
  static std::shared_ptr<FakeHelper> Make(const std::string& path) {
    auto helper = std::shared_ptr<FakeHelper>(new FakeHelper(path));
    helper->Start();
    return helper;
  }

  // Answers every browse of the identifier with the listing, as soon as it is asked.
  void AnswerBrowse(const std::string& id, Xpc::Value::Array content) {
    std::lock_guard<std::mutex> l(m_);
    listings_[id] = std::move(content);
  }

  // Hands an event to the registered observer, as the relay would.
  void Deliver(const std::string& name, Xpc::Value::Dictionary data) {
    auto error = TryDeliver(name, std::move(data));
    ASSERT_FALSE(error) << *error;
  }
  // The same where the observer may be gone already: why the event could not go, if it could not.
  [[nodiscard]] std::optional<std::string> TryDeliver(const std::string& name, Xpc::Value::Dictionary data) {
    std::shared_ptr<Xpc::Proxy> observer;
    {
      std::lock_guard<std::mutex> l(m_);
      observer = observer_;
    }
    if (!observer) return "no observer registered";
    auto error = observer->Send(Harbrix::Method::kDidReceiveUpdateEvent,
                                {Xpc::Value::String(name), Xpc::Value::MakeDictionary(std::move(data))});
    if (error) return error->Describe();
    return std::nullopt;
  }

  // Waits until `n` events of the name were sent, and returns those sent so far.
  std::vector<SentEvent> WaitForEvents(const std::string& name, std::size_t n,
                                       std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, within, [&] { return CountLocked(name) >= n; });
    std::vector<SentEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> l(m_);
    return CountLocked(name);
  }
  // Ends the connection of the registered observer, as a helper that goes away would.
  void DropObserverConnection() {
    std::shared_ptr<Xpc::Proxy> observer;
    {
      std::lock_guard<std::mutex> l(m_);
      observer = observer_;
    }
    ASSERT_TRUE(observer);
    observer->GetConnection()->Invalidate();
  }
  // Waits for a call of the registration methods, named as "register:ROLE:PID:UID" or
  // "unregister:PID:UID".
  bool WaitForCall(const std::string& call, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, within, [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }

 private:
  explicit FakeHelper(const std::string& path) : listener_(Xpc::Listener::ForSocketPath(path, 0600)) {}
  void Start() {
    std::weak_ptr<FakeHelper> weak = weak_from_this();
    listener_->SetDelegate([weak](const std::shared_ptr<Xpc::Connection>& c) {
      auto self = weak.lock();
      if (!self) return false;
      c->SetExportedInterface(Harbrix::TandrelHelperProtocol());
      auto table = std::make_shared<Xpc::MethodTable>();
      namespace M = Harbrix::Method;
      table->On(M::kRegisterUpdateObserver, [self](Xpc::Values& a, Xpc::ReplyHandle r) {
        self->Record(
            "register:" + a[1].AsText() + ":" + std::to_string(a[2].AsInt()) + ":" + std::to_string(a[3].AsInt()),
            a[0].AsProxy());
        r.Reply({});
      });
      table->On(M::kUnregisterUpdateObserver, [self](Xpc::Values& a, Xpc::ReplyHandle r) {
        self->Record("unregister:" + std::to_string(a[0].AsInt()) + ":" + std::to_string(a[1].AsInt()), nullptr);
        r.Reply({});
      });
      table->On(M::kSendUpdateEvent, [self](Xpc::Values& a, Xpc::ReplyHandle) { self->OnEvent(a[0].AsText(), a[1]); });
      c->SetExportedObject(table);
      return true;
    });
    std::string error;
    EXPECT_TRUE(listener_->Resume(error)) << error;
  }

  std::size_t CountLocked(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }
  void Record(const std::string& call, std::shared_ptr<Xpc::Proxy> observer) {
    {
      std::lock_guard<std::mutex> l(m_);
      calls_.push_back(call);
      if (observer) observer_ = std::move(observer);
    }
    cv_.notify_all();
  }
  void OnEvent(const std::string& name, const Xpc::Value& data) {
    std::optional<Xpc::Value::Array> answer;
    std::string id;
    {
      std::lock_guard<std::mutex> l(m_);
      events_.push_back({name, data});
      if (name == "browseRequest" && data.kind() == Xpc::Value::Kind::Dictionary) {
        auto it = data.AsDictionary().find("id");
        if (it != data.AsDictionary().end()) id = it->second.AsText();
        auto listing = listings_.find(id);
        if (listing != listings_.end()) answer = listing->second;
      }
    }
    cv_.notify_all();
    if (answer)
      Deliver("browseCompleted", {{"item", Xpc::Value::MakeDictionary({{"id", Xpc::Value::String(id)}})},
                                  {"content", Xpc::Value::MakeArray(*answer)}});
  }

  std::unique_ptr<Xpc::Listener> listener_;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Xpc::Proxy> observer_;
  std::vector<std::string> calls_;
  std::vector<SentEvent> events_;
  std::map<std::string, Xpc::Value::Array> listings_;
};

// What the callbacks of a test were called with, for the test's thread to wait on. Held
// shared by the callbacks: an answer may come after the test is done with it.
template <typename T>
class Results : public std::enable_shared_from_this<Results<T>> {
 public:
  void Add(T value) {
    {
      std::lock_guard<std::mutex> l(m_);
      values_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  std::function<void(T)> Adder() {
    return [self = this->shared_from_this()](T v) { self->Add(std::move(v)); };
  }
  // Waits until there are `n`; returns what there is then.
  std::vector<T> Wait(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, within, [&] { return values_.size() >= n; });
    return values_;
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> l(m_);
    return values_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

}  // namespace ExtensionTest
