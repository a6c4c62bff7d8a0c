/*
 * Sends real signals to its own process and checks the order in which callbacks run, how guards
 * unregister them and how a waiting line reader reacts. Most tests go through RaiseAndSettle,
 * which returns once the signal was counted and its callbacks have finished, so results can be
 * checked without guessing at timing. Where a callback must be caught midway, promises hold it
 * there. The handlers have to be installed before the first kill, since the default action would
 * end the process; they then stay for later tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "repl_ui/cleanup.h"
#include "repl_ui/testing/console_capture.h"

namespace {

using namespace std::chrono_literals;
using ReplUi::Cleanup::SignalCallbackGuard;

// Calls in the order they happened, with the thread each ran on.
struct Recorder {
  // Callbacks append on the signal thread while the test thread may be reading, so both lists are
  // guarded.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::function<bool(int)> Callback(std::string name, bool handled) {
    // The callback keeps a pointer to the recorder, so the recorder must be declared before the
    // guards and thus be destroyed after them.
    return [this, name, handled](int signal) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(name + ":" + std::to_string(signal));
      threads.push_back(std::this_thread::get_id());
      return handled;
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

void RaiseAndSettle(int signal) {
  ReplUi::Cleanup::InitializeSignalHandlers();
  // Taken before kill: the handler may run at once, and a later reading would wait for a change
  // that had already happened.
  const unsigned long before = ReplUi::Cleanup::SignalCount();
  ASSERT_EQ(::kill(::getpid(), signal), 0);
  // kill delivers to some thread of the process; the count moves once the handler ran.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // WaitForPendingSignals covers only signals counted when it is called, so calling it before the
  // count moves could return with no callback run.
  while (ReplUi::Cleanup::SignalCount() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(ReplUi::Cleanup::SignalCount(), before);
  ASSERT_TRUE(ReplUi::Cleanup::WaitForPendingSignals(5s));
}

TEST(SignalCallbacks, NewestFirstOnTheirOwnThreadUntilOneHandles) {
  ReplUi::Cleanup::InitializeSignalHandlers();
  Recorder record;
  {
    // The oldest callback is the one that handles the signal, so all three run; 2 is the number of
    // SIGINT.
    SignalCallbackGuard oldest(record.Callback("oldest", true));
    SignalCallbackGuard middle(record.Callback("middle", false));
    SignalCallbackGuard newest(record.Callback("newest", false));
    RaiseAndSettle(SIGINT);
    EXPECT_EQ(record.Calls(), (std::vector<std::string>{"newest:2", "middle:2", "oldest:2"}));
    // Reading without the lock works here because the callbacks have finished and no other signal
    // is under way.
    for (const auto& id : record.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  record.calls.clear();
  SignalCallbackGuard oldest(record.Callback("oldest", false));
  // Returning true stops the chain, so "oldest" must not appear; 15 is the number of SIGTERM.
  SignalCallbackGuard handler(record.Callback("handler", true));
  SignalCallbackGuard newest(record.Callback("newest", false));
  RaiseAndSettle(SIGTERM);
  EXPECT_EQ(record.Calls(), (std::vector<std::string>{"newest:15", "handler:15"}));
}

TEST(SignalCallbacks, AGuardRemovesOnlyItsOwnEntry) {
  Recorder record;
  SignalCallbackGuard first(record.Callback("first", false));
  // The optional lets the middle guard end before the others, and in_place builds it there because
  // guards cannot be copied or moved.
  std::optional<SignalCallbackGuard> second(std::in_place, record.Callback("second", false));
  SignalCallbackGuard third(record.Callback("third", false));
  second.reset();
  RaiseAndSettle(SIGINT);
  EXPECT_EQ(record.Calls(), (std::vector<std::string>{"third:2", "first:2"}));
}

TEST(SignalCallbacks, NoCallbackMeansNoEffect) {
  RaiseAndSettle(SIGINT);
  RaiseAndSettle(SIGTERM);
  SUCCEED();  // the process is still here
}

TEST(SignalCallbacks, DestroyingAGuardWaitsForItsRunningCallbackAndNeverCallsItAgain) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto guard = std::make_unique<SignalCallbackGuard>([&, released](int) {
    // Only the first call touches the promise, since setting it twice would throw.
    if (calls.fetch_add(1) == 0) {
      started.set_value();
      released.wait();
    }
    return true;
  });
  ReplUi::Cleanup::InitializeSignalHandlers();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // The guard may only be destroyed once the callback is known to be running; otherwise the
  // destructor would have nothing to wait for.
  started.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    guard.reset();
    destroyed.store(true);
  });
  // Gives the other thread time to enter the destructor, which must still be blocked. The release
  // has to come before the join, or both would wait forever.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  RaiseAndSettle(SIGINT);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalLineReader, ASignalDuringTheWaitInterruptsItWhicheverThreadTakesIt) {
  ReplUiTesting::ConsoleCapture console;
  ReplUi::Cleanup::InitializeSignalHandlers();
  std::atomic<bool> handled{false};
  SignalCallbackGuard guard([&](int) {
    handled.store(true);
    return true;
  });
  // Read before the other thread starts, so its signal counts as new even if it arrives before the
  // wait begins.
  const unsigned long epoch = ReplUi::Cleanup::SignalCount();
  std::thread other([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGINT);
  });
  std::string line;
  EXPECT_EQ(ReplUi::ConsoleIo::ReadLine(line, epoch), ReplUi::ConsoleIo::ReadStatus::Interrupted);
  other.join();
  // An interrupted read says only that the signal was raised; the callback may still be running on
  // its own thread.
  EXPECT_TRUE(ReplUi::Cleanup::WaitForPendingSignals(5s));
  EXPECT_TRUE(handled.load());

  // A signal raised before the wait began still ends it.
  const unsigned long before = ReplUi::Cleanup::SignalCount();
  RaiseAndSettle(SIGINT);
  EXPECT_EQ(ReplUi::ConsoleIo::ReadLine(line, before), ReplUi::ConsoleIo::ReadStatus::Interrupted);

  // One already dealt with does not: the stale wake-up is drained and the line read.
  RaiseAndSettle(SIGINT);
  const unsigned long now = ReplUi::Cleanup::SignalCount();
  // The text arrives 50 ms late, so the reader first meets the old wake-up with no input ready and
  // has to go on waiting.
  std::thread typist([&] {
    std::this_thread::sleep_for(50ms);
    console.Type("go on\n");
  });
  EXPECT_EQ(ReplUi::ConsoleIo::ReadLine(line, now), ReplUi::ConsoleIo::ReadStatus::Line);
  EXPECT_EQ(line, "go on");
  typist.join();
}

}  // namespace
