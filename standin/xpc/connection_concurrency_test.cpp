// Many threads on one connection, and a connection that ends while calls are in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "standin/xpc/connection.h"
#include "standin/xpc/listener.h"
#include "standin/xpc/testing/silent_peer.h"
#include "standin/xpc/testing/temp_folder.h"
#include "standin/xpc/testing/test_interface.h"

namespace {

using namespace std::chrono_literals;
using Xpc::Value;

// Stress tests that run several client threads against a listener in the same process, over a
// socket in a temporary folder. Worker threads record mismatches, callbacks and failures in atomic
// counters, and the test thread judges these after joining them. The first two tests match replies
// to calls by payload; the last two end the connection under calls in flight, or under writers
// blocked on a peer that does not read.
class XpcConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Xpc::Listener::ForSocketPath(dir_ / "server.sock", 0600);
    listener_->SetDelegate(XpcTest::AcceptAll);
    std::string error;
    ASSERT_TRUE(listener_->Resume(error)) << error;
  }
  std::shared_ptr<Xpc::Connection> Client() { return XpcTest::ClientOf(listener_->Path()); }
  // Declared before the listener, so destroyed after it: the folder outlives the socket served
  // from it.
  XpcTest::TempFolder dir_;
  std::unique_ptr<Xpc::Listener> listener_;
};

TEST_F(XpcConcurrency, ThreadsSharingAConnectionEachGetTheirOwnReplies) {
  auto shared = Client();
  constexpr int kThreads = 6, kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Half the threads share one connection, the rest have one each.
      auto own = t % 2 ? Client() : shared;
      auto proxy = own->RemoteObjectProxy();
      for (int i = 0; i < kCalls; ++i) {
        // Thread and call number make each payload unique, so a reply handed to the wrong caller
        // shows up as a mismatch: call 7 of thread 2 must get back [2, 7, "x"].
        auto payload = Value::MakeArray({Value::Int(t), Value::Int(i), Value::String("x")});
        auto r = proxy->CallAndWait("echo", {payload}, 10s);
        // ok() is tested first because a failed call need not carry a values[0].
        if (!r.ok() || r.values[0] != payload) wrong.fetch_add(1);
      }
      if (own != shared) own->Invalidate();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  shared->Invalidate();
}

TEST_F(XpcConcurrency, WaitingCallersAndCallbackCallersOnOneConnectionAllGetTheirReplies) {
  auto c = Client();
  auto proxy = c->RemoteObjectProxy();
  constexpr int kThreads = 6, kCalls = 300;
  std::atomic<int> wrong{0}, called_back{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto payload = Value::MakeArray({Value::Int(t), Value::Int(i)});
        if (t % 2 == 0) {
          auto r = proxy->CallAndWait("echo", {payload}, 10s);
          if (!r.ok() || r.values[0] != payload) wrong.fetch_add(1);
          continue;
        }
        // The payload is captured by copy, since the callback may run after this iteration's local
        // is gone.
        proxy->Call("echo", {payload}, [&, payload](Xpc::CallResult r) {
          if (!r.ok() || r.values[0] != payload) wrong.fetch_add(1);
          // Counted after the check, so once the total is reached every verdict is already in
          // `wrong`.
          called_back.fetch_add(1);
        });
      }
    });
  for (auto& t : threads) t.join();
  // Threads 1, 3 and 5 use callbacks: 6 / 2 * 300 = 900.
  constexpr int kCallbacks = kThreads / 2 * kCalls;
  // Joining proves only that the calls were issued; their replies get up to about 10 s more.
  for (int i = 0; i < 1000 && called_back.load() < kCallbacks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(called_back.load(), kCallbacks);
  EXPECT_EQ(wrong.load(), 0);
  c->Invalidate();
}

TEST_F(XpcConcurrency, EndingWhileCallsAreInFlightAnswersEachCallExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    auto c = Client();
    auto proxy = c->RemoteObjectProxy();
    constexpr int kThreads = 4, kCalls = 50;
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // Every third call, from i = 0, goes to "hold": 17 of each thread's 50.
        for (int i = 0; i < kCalls; ++i)
          proxy->Call(i % 3 ? "echo" : "hold", {i % 3 ? Value::MakeArray({}) : Value::Int(i)},
                      [&](Xpc::CallResult) { answers.fetch_add(1); });
      });
    std::thread ender([&] {
      // The delay grows from 0 to 950 microseconds over the rounds, to move the end across
      // different stages of the calls.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      c->Invalidate();
    });
    for (auto& t : threads) t.join();
    ender.join();
    // Every call was answered or failed once, and nothing comes after the end. A reply the reader
    // had already taken when the end came may still be on its way to its callback for a moment.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         answers.load() < kThreads * kCalls && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(answers.load(), kThreads * kCalls) << "round " << round;
    // A second answer to some call would push the count past 200 in this pause.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(answers.load(), kThreads * kCalls) << "round " << round;
  }
}

// Writers that share a connection to a peer that stopped reading all return: each within its
// own time-out (also while it waits for another's frame to leave), or at once when the
// connection is invalidated under them.
TEST_F(XpcConcurrency, WritersStuckOnAPeerThatStopsReadingAllComeBack) {
  struct Case {
    const char* what;
    std::chrono::milliseconds timeout;
    bool invalidate;
  } cases[] = {{"the time-out", 300ms, false}, {"an invalidation", 60s, true}};
  // The 60 s time-out lies far beyond the 5 s bound below, so in that case only the invalidation
  // can free the writers in time.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    XpcTest::SilentPeer silent(dir_ / "silent.sock");
    ASSERT_FALSE(silent.Path().empty());
    auto c = XpcTest::ClientOf(silent.Path(), k.timeout);
    ASSERT_GE(silent.Accept(), 0);
    constexpr int kWriters = 4;
    std::atomic<int> failed{0}, done{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
      writers.emplace_back([&] {
        const std::string mib(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
          if (c->RemoteObjectProxy()->Send("put", {Value::Bytes(mib)})) {
            // Send returns a value only on failure. Each writer stops at its first one, so the
            // total equals kWriters only if every writer failed.
            failed.fetch_add(1);
            break;
          }
        done.fetch_add(1);
      });
    if (k.invalidate) {
      std::this_thread::sleep_for(200ms);
      // No writer has finished yet, so the invalidation does meet them in the middle of their
      // sends.
      EXPECT_EQ(done.load(), 0);
      c->Invalidate();
    }
    for (auto& w : writers) w.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(failed.load(), kWriters);
    EXPECT_FALSE(c->IsValid());
  }
}

}  // namespace
