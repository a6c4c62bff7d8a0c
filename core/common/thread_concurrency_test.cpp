/*
 * Starts real threads and checks what the thread, semaphore, sleep and memory helpers do, largely
 * by order of events and elapsed time. Many thread bodies get a record of events and flags through
 * their void pointer: the body reports that it has started and then holds at an event or in a
 * loop, so the test knows its state when it acts. A record must live until its thread's last use
 * of it, so tests wait for the thread, poll a final flag or make the record static.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/common/error.h"
#include "core/common/event.h"
#include "core/common/semaphore.h"
#include "core/common/thread.h"
#include "core/common/thread_id.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Common::Thread;
using Common::ThreadAccessor;

// Holds a thread at a known point: once entered is set the function is running, and it returns 5
// only after open is set.
struct Gate {
  Event open{true, false};
  Event entered{true, false};
  static unsigned Run(void* arg) {
    auto* g = static_cast<Gate*>(arg);
    g->entered.Set();
    g->open.Wait();
    return 5;
  }
};

TEST(Thread, ExitCodeAppearsWhenTheFunctionReturns) {
  Gate gate;
  Thread t(Gate::Run, &gate);
  gate.entered.Wait();
  EXPECT_EQ(t.GetExitCode(), 0xFFFFFFFFu);
  EXPECT_NE(t.GetId(), 0u);
  gate.open.Set();
  t.Wait();
  EXPECT_EQ(t.GetExitCode(), 5u);
  EXPECT_EQ(t.GetId(), 0u);  // joined
  t.Wait();                  // a second wait returns at once
}

// The shortest of a few timed runs of `f`: a thread stalled by a loaded machine slows one run,
// a wait that lasts too long slows every one.
template <class F>
Clock::duration Shortest(F f) {
  // Starting at the maximum lets the first run replace it. Runs of 3, 40, 2, 2 and 5 ms give 2 ms,
  // so the stalled one does not count.
  auto best = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, Clock::now() - start);
  }
  return best;
}

TEST(Thread, TimedWaitOnARunningThreadTimesOutInTime) {
  Gate gate;
  Thread t(Gate::Run, &gate);
  EXPECT_LT(Shortest([&] { EXPECT_FALSE(t.Wait(0)); }), 20ms);

  // One run is enough for the lower bound: load can only lengthen a wait, so ending even once
  // before 50 ms is an error.
  const auto start = Clock::now();
  EXPECT_FALSE(t.Wait(50));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_LT(Shortest([&] { EXPECT_FALSE(t.Wait(50)); }), 100ms);

  gate.open.Set();
  EXPECT_TRUE(t.Wait(10000));  // joins
  EXPECT_EQ(t.GetId(), 0u);
  EXPECT_TRUE(t.Wait(0));
}

TEST(Thread, DestroyingTheObjectLeavesTheThreadRunning) {
  // Static because the thread uses them after its Thread object is gone, and because a lambda
  // without captures can still reach them.
  static Gate gate;
  static std::atomic<bool> ran_to_end{false};
  auto body = [](void*) -> unsigned {
    gate.open.Wait();
    ran_to_end = true;
    return 0;
  };
  auto start = Clock::now();
  { Thread t(body, nullptr); }
  // The gate is still closed here, so a destructor that waited for the thread would never get this
  // far.
  EXPECT_LT(Clock::now() - start, 1s);
  gate.open.Set();
  const auto end = Clock::now() + 10s;
  while (!ran_to_end && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran_to_end);
}

// A thread that leaves only by cancellation. Its cleanup object is built before entered is set, so
// Terminate always finds a destructor whose run can be checked.
struct Blocked {
  Event entered{true, false};
  std::atomic<bool> unwound{false};
  int cancel_type = -1;
  static unsigned Run(void* arg) {
    auto* b = static_cast<Blocked*>(arg);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &b->cancel_type);
    struct Cleanup {
      Blocked* b;
      ~Cleanup() { b->unwound = true; }
    } cleanup{b};
    b->entered.Set();
    for (;;) pthread_testcancel();
  }
};

TEST(Thread, TerminateCancelsARunningThreadAtACancellationPoint) {
  Blocked b;
  Thread t(Blocked::Run, &b);
  b.entered.Wait();
  // The test reads unwound right after this call, so Terminate must also wait for the thread to
  // unwind, not just request cancellation.
  t.Terminate();
  EXPECT_EQ(b.cancel_type, PTHREAD_CANCEL_DEFERRED);  // never cancelled mid-instruction
  EXPECT_TRUE(b.unwound);                             // the cancelled thread's destructors ran
  EXPECT_EQ(t.GetExitCode(), 0xFFFFFFFFu);
  EXPECT_TRUE(t.Wait(0));
  EXPECT_EQ(t.GetPriority(), ThreadAccessor::Normal);  // answer for a finished thread
}

TEST(Thread, TerminateOnAFinishedThreadDoesNothing) {
  Gate gate;
  gate.open.Set();
  Thread t(Gate::Run, &gate);
  ASSERT_TRUE(t.Wait(10000));
  t.Terminate();
  EXPECT_EQ(t.GetExitCode(), 5u);
}

TEST(Thread, AThreadMayTerminateItself) {
  struct Self {
    Thread* thread = nullptr;
    Event ready{true, false};
    std::atomic<bool> after{false};
  } self;
  auto body = [](void* arg) -> unsigned {
    auto* s = static_cast<Self*>(arg);
    // The thread may start before the test has stored the object's address in self.thread, so it
    // holds here until that is done.
    s->ready.Wait();
    s->thread->Terminate();
    s->after = true;
    return 1;
  };
  Thread t(body, &self);
  self.thread = &t;
  self.ready.Set();
  t.Wait();
  EXPECT_FALSE(self.after);
  EXPECT_EQ(t.GetExitCode(), 0xFFFFFFFFu);
}

// A thread in a loop without a cancellation point: Terminate must give up in bounded time.
struct Busy {
  Event entered{true, false};
  std::atomic<bool> stop{false};
  std::atomic<bool> left{false};  // the last the thread touches of this record
  static unsigned Run(void* arg) {
    auto* b = static_cast<Busy*>(arg);
    b->entered.Set();
    // Relaxed order is enough, as stop only ends the loop and hands over no other data.
    while (!b->stop.load(std::memory_order_relaxed)) {
    }
    b->left = true;
    return 3;
  }
  // A detached thread's record must outlive its last touch.
  void StopAndAwaitLeaving() {
    // Serves a thread whose Thread object is gone and cannot be waited for; returning earlier
    // could destroy the record while the thread still writes left.
    stop = true;
    const auto end = Clock::now() + 10s;
    while (!left && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(left);
  }
};

TEST(Thread, TerminateGivesUpOnABusyThreadAndTheObjectStaysUsable) {
  Busy busy;
  auto t = std::make_unique<Thread>(Busy::Run, &busy);
  busy.entered.Wait();
  const auto start = Clock::now();
  unsigned int code = 0;
  try {
    t->Terminate();
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  const auto waited = Clock::now() - start;
  EXPECT_EQ(code, 7u);
  EXPECT_GE(waited, std::chrono::milliseconds(Thread::kTerminateWaitMilliseconds));
  EXPECT_LT(waited, 3s);
  EXPECT_FALSE(t->Wait(0));  // still running
  busy.stop = true;
  EXPECT_TRUE(t->Wait(3000));
  t.reset();  // joined: the destructor has nothing to wait for

  // Deleted while still busy after a failed Terminate: the destructor returns at once.
  Busy again;
  t = std::make_unique<Thread>(Busy::Run, &again);
  again.entered.Wait();
  EXPECT_THROW(t->Terminate(), Common::Error);
  const auto before_delete = Clock::now();
  // The stop flag is still false, so the thread is certain to be looping while its object is
  // destroyed, and it goes on using the record afterwards.
  t.reset();
  EXPECT_LT(Clock::now() - before_delete, 1s);
  again.StopAndAwaitLeaving();
}

// The level chosen must reach the scheduler where the policy has a range (a real-time policy,
// when this process may use one), and read back from the scheduler's own value.
TEST(Thread, PriorityReachesTheSchedulerOnEveryLevel) {
  // The thread tries to move itself to SCHED_RR and records whether the system allowed it; if not,
  // it keeps its policy and the test makes the weaker check. The result is written before ready is
  // set, so the test reads a final value.
  struct Body {
    Event ready{true, false};
    Event open{true, false};
    bool realtime = false;
    static unsigned Run(void* arg) {
      auto* b = static_cast<Body*>(arg);
      sched_param param{};
      param.sched_priority = sched_get_priority_min(SCHED_RR);
      b->realtime = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
      b->ready.Set();
      b->open.Wait();
      return 0;
    }
  } body;
  Thread t(Body::Run, &body);
  body.ready.Wait();
  const auto handle = static_cast<pthread_t>(t.GetId());
  int policy;
  sched_param param{};
  ASSERT_EQ(pthread_getschedparam(handle, &policy, &param), 0);
  const int minimum = sched_get_priority_min(policy);
  const int maximum = sched_get_priority_max(policy);
  // On Linux SCHED_RR runs from 1 to 99, so the middle is 50 and BelowNormal is 49. With a range
  // of 0 to 0 there is no room for levels.
  const int mid = (minimum + maximum) / 2;
  const struct {
    ThreadAccessor::Priority level;
    int scheduled;  // what the scheduler must hold where the policy has a range
  } cases[] = {{ThreadAccessor::Highest, maximum},
               {ThreadAccessor::BelowNormal, mid - 1},
               {ThreadAccessor::Lowest, minimum},
               {ThreadAccessor::Normal, mid}};
  for (const auto& c : cases) {
    t.SetPriority(c.level);
    ASSERT_EQ(pthread_getschedparam(handle, &policy, &param), 0);
    if (body.realtime) {
      EXPECT_EQ(policy, SCHED_RR);  // the policy is kept
      EXPECT_EQ(param.sched_priority, c.scheduled) << c.level;
    } else {
      EXPECT_EQ(param.sched_priority, minimum) << c.level;  // one level only: nothing set
    }
    // Checked in both cases: where the scheduler has a single value, it cannot tell the levels
    // apart, so the answer must come from elsewhere.
    EXPECT_EQ(t.GetPriority(), c.level);
  }
  t.SetPriority(static_cast<ThreadAccessor::Priority>(9));  // out of range: kept
  EXPECT_EQ(t.GetPriority(), ThreadAccessor::Normal);
  if (body.realtime) {
    // Set behind the object's back: read back from the scheduler by the table's rules.
    for (auto [scheduled, level] :
         {std::pair{minimum + 1, ThreadAccessor::BelowNormal}, std::pair{maximum, ThreadAccessor::Highest},
          std::pair{maximum - 1, ThreadAccessor::Normal}}) {
      // With a range of 1 to 99 the values are 2, 99 and 98: 2 lies below the middle of 50 and
      // reads as BelowNormal, 98 above it as Normal.
      param.sched_priority = scheduled;
      ASSERT_EQ(pthread_setschedparam(handle, SCHED_RR, &param), 0);
      EXPECT_EQ(t.GetPriority(), level) << scheduled;
    }
  }
  body.open.Set();
  t.Wait();
  EXPECT_EQ(t.GetPriority(), ThreadAccessor::Normal);  // the answer for a finished thread
}

TEST(Thread, TakesOnlyFaultSignalsAndTheProcessStackSize) {
  struct Seen {
    sigset_t mask;
    size_t stack = 0;
  } seen;
  auto body = [](void* arg) -> unsigned {
    auto* s = static_cast<Seen*>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &s->mask);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s->stack);
      pthread_attr_destroy(&attr);
    }
    return 0;
  };
  Thread t(body, &seen);
  t.Wait();
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE, SIGALRM, SIGCHLD})
    EXPECT_EQ(sigismember(&seen.mask, s), 1) << s;
  for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) EXPECT_EQ(sigismember(&seen.mask, s), 0) << s;
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  // An unlimited stack, or a limit of 1 GiB and more, is not compared. Otherwise 64 KiB of slack
  // is granted: a limit of 8388608 bytes asks for at least 8323072.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 30)) {
    EXPECT_GE(seen.stack, limit.rlim_cur - 65536);
  }
}

// Signals without automatic restart, as the console installs them, aimed at the waiting thread.
class InterruptingSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    // A handler must exist because the default action of SIGUSR2 ends the process. Without
    // SA_RESTART in the flags, a blocking system call it interrupts can fail with EINTR.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR2, &sa, &old_);
  }
  void TearDown() override { sigaction(SIGUSR2, &old_, nullptr); }
  // Interrupts `target` every millisecond until stop is set.
  std::thread Interrupter(pthread_t target, std::atomic<bool>& stop) {
    // The flag is captured by reference, so the caller must set it and join this thread before the
    // flag goes out of scope and before TearDown restores the former action, which a late signal
    // would meet.
    return std::thread([target, &stop] {
      while (!stop) {
        pthread_kill(target, SIGUSR2);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  struct sigaction old_ {};
};

TEST_F(InterruptingSignals, SleepLastsItsWholeTime) {
  std::atomic<bool> stop{false};
  std::thread interrupter = Interrupter(pthread_self(), stop);
  auto start = Clock::now();
  Common::Sleep(60);
  auto slept = Clock::now() - start;
  stop = true;
  interrupter.join();
  EXPECT_GE(slept, 60ms);
}

TEST_F(InterruptingSignals, SemaphoreWaitResumesAfterInterruption) {
  Semaphore s(0);
  std::atomic<bool> stop{false};
  std::thread interrupter = Interrupter(pthread_self(), stop);
  std::thread signaller([&] {
    std::this_thread::sleep_for(30ms);
    // The count starts at 0, so the first Wait has to last through about 30 ms of signals; the 2
    // then covers both waits.
    s.Signal(2);
  });
  // A flag rather than a passing exception: leaving the test with unjoined std::thread objects
  // would call std::terminate.
  bool threw = false;
  try {
    s.Wait();
    s.Wait();
  } catch (const Common::Error&) {
    threw = true;
  }
  stop = true;
  interrupter.join();
  signaller.join();
  EXPECT_FALSE(threw);
}

TEST(Semaphore, CountsSignals) {
  // The count goes 1, 0, 3, 2, 1, 0 through the calls up to the waiter, whose Wait must therefore
  // block until the single Signal.
  Semaphore s(1);
  s.Wait();
  s.Signal(3);
  s.Wait();
  s.Wait();
  s.Wait();
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    s.Wait();
    passed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(passed);
  s.Signal();
  waiter.join();
  EXPECT_TRUE(passed);
}

TEST(ThreadLauncher, WaitsForItsThreadUnlessToldNot) {
  static std::atomic<bool> done{false};
  auto body = [](void*) -> unsigned {
    std::this_thread::sleep_for(20ms);
    done = true;
    return 0;
  };
  { Common::ThreadLauncher launcher(body, nullptr); }
  EXPECT_TRUE(done);

  static Event open(true, false), left(true, false);  // outlive the detached thread
  auto detached_body = [](void*) -> unsigned {
    open.Wait();
    left.Set();
    return 0;
  };
  auto start = Clock::now();
  { Common::ThreadLauncher detached(detached_body, nullptr, false); }
  // The event open is not set yet, so a launcher that waited in spite of the false would hang
  // here.
  EXPECT_LT(Clock::now() - start, 1s);
  open.Set();
  EXPECT_TRUE(left.Wait(10000));
}

TEST(ThreadHolder, ReleasingWaitsForTheThread) {
  static std::atomic<bool> done{false};
  auto body = [](void*) -> unsigned {
    std::this_thread::sleep_for(20ms);
    done = true;
    return 0;
  };
  { Common::ThreadHolder holder(std::make_unique<Thread>(body, nullptr)); }
  EXPECT_TRUE(done);
}

TEST(Memory, TotalIsPhysicalMemoryAndAvailableNeverMore) {
  // Both fields start at 1, so total can pass the 64 MiB check only if the call filled it in.
  Common::MemoryInfo info{1, 1};
  Common::GetMemoryInfo(info);
  EXPECT_GT(info.total, 64ull << 20);
  EXPECT_LE(info.available, info.total);
}

}  // namespace
