#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "standin/pylon_io/pylon_io.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct Process {
  pylon_process* p = pylon_process_alloc("test");
  ~Process() { pylon_process_free(p); }
};

// Runs the body as a coroutine of the process on the calling thread.
template <class F>
void InCo(pylon_process* p, F&& f) {
  ASSERT_EQ(0, pylon_move_to_coroutine(p));
  f();
  pylon_move_from_coroutine();
}

// Shared between the coroutines of one process without any lock: the baton must make every
// access exclusive, and ThreadSanitizer must see it so.
struct Shared {
  long counter = 0;
  bool inside = false;
  int overlaps = 0;
  pylon_waitqueue queue{};
  pylon_co_waitgroup group{};
};

void Step(Shared* s) {
  if (s->inside) ++s->overlaps;
  s->inside = true;
  long v = s->counter;
  for (int i = 0; i < 100; ++i) v += 1;  // a read-modify-write that no switch may split
  s->counter = v;
  s->inside = false;
}

void Worker(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  for (int i = 0; i < 50; ++i) {
    Step(s);
    if (i % 10 == 0) {
      EXPECT_EQ(0, pylon_co_sleep(1));
    }
  }
  pylon_co_waitgroup_add(&s->group, -1);
}

TEST(PylonExclusion, PooledCoroutinesNeverOverlap) {
  Process proc;
  Shared s;
  InCo(proc.p, [&] {
    pylon_co_waitgroup_add(&s.group, 16);
    for (int i = 0; i < 16; ++i) ASSERT_NE(nullptr, pylon_co_create(nullptr, Worker, &s));
    EXPECT_EQ(0, pylon_co_waitgroup_wait_timeout(&s.group, 0));
  });
  EXPECT_EQ(0, s.overlaps);
  EXPECT_EQ(16L * 50 * 100, s.counter);
}

TEST(PylonExclusion, ThreadsMovingIntoOneProcessTakeTurns) {
  Process proc;
  Shared s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        InCo(proc.p, [&] {
          Step(&s);
          if (i % 50 == 0) {
            EXPECT_EQ(0, pylon_co_sleep(1));
          }
          Step(&s);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, s.overlaps);
  EXPECT_EQ(8L * 200 * 2 * 100, s.counter);
}

TEST(PylonExclusion, TightHandOffsAmongManyThreadsLoseNoTurn) {
  // Threads that give the baton back and ask for it again at once keep the queue full, so that
  // every hand-off goes to a waiter that may be spinning or asleep: none may overlap another,
  // and none may be left waiting for a grant it missed.
  Process proc;
  Shared s;
  std::vector<std::thread> threads;
  const Clock::time_point t0 = Clock::now();
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) InCo(proc.p, [&] { Step(&s); });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, s.overlaps);
  EXPECT_EQ(6L * 3000 * 100, s.counter);
  EXPECT_LT(MsSince(t0), 60000);
}

TEST(PylonExclusion, TwoProcessesRunAtTheSameTime) {
  // Each process has its own baton: a coroutine of one holds its baton while the other runs.
  Process a, b;
  std::atomic<int> stage{0};
  std::thread other([&] {
    InCo(b.p, [&] {
      while (stage.load() == 0) std::this_thread::yield();
      stage = 2;
    });
  });
  InCo(a.p, [&] {
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();  // holds a's baton, no wait
  });
  other.join();
}

struct Ender {
  pylon_waitqueue* q;
  bool* flag;
};

void WakeLater(void* arg) {
  auto* e = static_cast<Ender*>(arg);
  EXPECT_EQ(0, pylon_co_sleep(20));
  *e->flag = true;
  pylon_co_waitqueue_wakeup_all(e->q);
}

TEST(PylonWait, WakeUpAndJoin) {
  Process proc;
  InCo(proc.p, [&] {
    pylon_waitqueue q{};
    bool flag = false;
    Ender e{&q, &flag};
    pylon_co* co = pylon_co_create(nullptr, WakeLater, &e);
    while (!flag) ASSERT_EQ(0, pylon_co_wait(&q));
    EXPECT_EQ(0, pylon_co_join(co));  // ends right after the wake-up
    EXPECT_EQ(0, pylon_co_join(co));  // an ended coroutine joins at once
  });
}

struct Crowd {
  pylon_waitqueue queue{};
  bool woken = false;
  int failures = 0;
  pylon_co_waitgroup group{};
};

void WaitsForTheLast(void* arg) {
  auto* c = static_cast<Crowd*>(arg);
  pylon_co_ctx_set_timeout_(10000, "test");
  int rc = 0;
  while (!c->woken && rc == 0) rc = pylon_co_wait(&c->queue);
  if (rc != 0) ++c->failures;
  pylon_co_waitgroup_add(&c->group, -1);
}

void WakesTheOthers(void* arg) {
  auto* c = static_cast<Crowd*>(arg);
  c->woken = true;
  pylon_co_waitqueue_wakeup_all(&c->queue);
  pylon_co_waitgroup_add(&c->group, -1);
}

TEST(PylonWait, CoroutinesStartedTogetherRunOnThreadsOfTheirOwn) {
  // More coroutines started back to back than the pool has idle threads, before any of those
  // has woken: all but the last wait for the last one, which must not be queued behind one of
  // them on the same thread.
  Process proc;
  for (int round = 0; round < 3; ++round) {
    Crowd c;
    const int count = 150 + 50 * round;
    InCo(proc.p, [&] {
      pylon_co_waitgroup_add(&c.group, count);
      for (int i = 0; i < count - 1; ++i) ASSERT_NE(nullptr, pylon_co_create(nullptr, WaitsForTheLast, &c));
      ASSERT_NE(nullptr, pylon_co_create(nullptr, WakesTheOthers, &c));
      EXPECT_EQ(0, pylon_co_waitgroup_wait_timeout(&c.group, 30000));
    });
    EXPECT_EQ(0, c.failures) << "round " << round;
    EXPECT_TRUE(c.woken);
  }
}

TEST(PylonWait, CreatedCoroutineRunsOnlyWhenTheCreatorWaits) {
  Process proc;
  InCo(proc.p, [&] {
    static bool ran;
    ran = false;
    pylon_co* co = pylon_co_create(
        nullptr, [](void*) { ran = true; }, nullptr);
    auto t0 = Clock::now();
    while (MsSince(t0) < 30) {
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(0, pylon_co_join(co));
    EXPECT_TRUE(ran);
  });
}

TEST(PylonContext, DeadlineEndsAWait) {
  Process proc;
  InCo(proc.p, [&] {
    pylon_waitqueue q{};
    pylon_context* outer = pylon_context_get(nullptr);
    EXPECT_EQ(outer, __pylon_thread_tls.ctx);
    pylon_co_ctx_set_timeout_(100, "test");
    EXPECT_NE(outer, __pylon_thread_tls.ctx);
    auto t0 = Clock::now();
    EXPECT_EQ(-PYLON_ETIMEDOUT, pylon_co_wait(&q));
    long ms = MsSince(t0);
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 3000);          // the deadline's, with room for a thread stalled by a loaded machine
    EXPECT_EQ(nullptr, q.first);  // the timed-out waiter left the queue
    pylon_co_set_ctx(outer);
    pylon_context_put(outer);
    EXPECT_EQ(0, pylon_co_ctx_check());
    EXPECT_EQ(-1, pylon_co_ctx_remaining_ms());
  });
}

TEST(PylonContext, NestedTimeoutsRestoreTheirParent) {
  Process proc;
  InCo(proc.p, [&] {
    pylon_context* root = pylon_context_get(nullptr);
    // Long enough to outlast a thread stalled by a loaded machine before it is checked below.
    pylon_co_ctx_set_timeout_(20000, "outer");
    pylon_context* outer = pylon_context_get(nullptr);
    int64_t outer_left = pylon_co_ctx_remaining_ms();
    EXPECT_GT(outer_left, 15000);
    pylon_co_ctx_set_timeout_(50, "inner");
    EXPECT_LE(pylon_co_ctx_remaining_ms(), 50);
    EXPECT_EQ(-PYLON_ETIMEDOUT, pylon_co_sleep(1000));
    // A longer inner time-out never outlives its parent.
    pylon_co_set_ctx(outer);
    pylon_co_ctx_set_timeout_(60000, "longer");
    EXPECT_LE(pylon_co_ctx_remaining_ms(), outer_left);
    pylon_co_set_ctx(outer);
    EXPECT_EQ(0, pylon_co_ctx_check());
    EXPECT_EQ(0, pylon_co_sleep(5));
    pylon_context_put(outer);
    pylon_co_set_ctx(root);
    pylon_context_put(root);
    EXPECT_EQ(-1, pylon_co_ctx_remaining_ms());
  });
}

TEST(PylonContext, CancelFromAnotherThreadWakesAtOnce) {
  Process proc;
  pylon_context* ctx = pylon_context_alloc();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pylon_context_cancel(ctx);
  });
  long ms = 0;
  InCo(proc.p, [&] {
    pylon_co_set_ctx(ctx);
    pylon_co_ctx_set_timeout_(10000, "child");  // a child is cancelled with its parent
    pylon_waitqueue q{};
    auto t0 = Clock::now();
    EXPECT_EQ(-PYLON_ECANCELED, pylon_co_wait(&q));
    ms = MsSince(t0);
    EXPECT_EQ(-PYLON_ECANCELED, pylon_co_ctx_check());
  });
  canceller.join();
  EXPECT_LT(ms, 5000);  // not the 10 s time-out; room for a thread stalled by a loaded machine
  pylon_context_put(ctx);
}

struct FdWait {
  int fd;
  int rc = 1;
};

TEST(PylonContext, CancelWakesAnFdWaitOfAnotherCoroutine) {
  Process proc;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pylon_context* ctx = pylon_context_alloc();
  FdWait w{fds[0]};
  InCo(proc.p, [&] {
    pylon_co* co = pylon_co_create(
        ctx,
        [](void* a) {
          auto* w = static_cast<FdWait*>(a);
          w->rc = pylon_co_wait_fd(w->fd, POLLIN);
        },
        &w);
    EXPECT_EQ(0, pylon_co_sleep(20));
    pylon_context_cancel(ctx);
    auto t0 = Clock::now();
    EXPECT_EQ(0, pylon_co_join(co));
    EXPECT_LT(MsSince(t0), 3000);  // at once: room only for a thread stalled by a loaded machine
  });
  EXPECT_EQ(-PYLON_ECANCELED, w.rc);
  // A context made after the cancel of its parent starts cancelled.
  InCo(proc.p, [&] {
    pylon_co_set_ctx(ctx);
    pylon_co_ctx_set_timeout_(1000, "late child");
    EXPECT_EQ(-PYLON_ECANCELED, pylon_co_ctx_check());
  });
  pylon_context_put(ctx);
  close(fds[0]);
  close(fds[1]);
}

TEST(PylonContext, WaitFdReturnsWhenReadable) {
  Process proc;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, write(fds[1], "x", 1));
  });
  InCo(proc.p, [&] { EXPECT_EQ(0, pylon_co_wait_fd(fds[0], POLLIN)); });
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(PylonWaitGroup, OwnTimeout) {
  Process proc;
  InCo(proc.p, [&] {
    pylon_co_waitgroup g{};
    pylon_co_waitgroup_add(&g, 1);
    auto t0 = Clock::now();
    EXPECT_EQ(-PYLON_ETIMEDOUT, pylon_co_waitgroup_wait_timeout(&g, 30));
    EXPECT_GE(MsSince(t0), 25);
    pylon_co_waitgroup_add(&g, -1);
    EXPECT_EQ(0, pylon_co_waitgroup_wait_timeout(&g, 30));
  });
}

TEST(PylonText, CodesAndAddresses) {
  EXPECT_STREQ("Request timed out", pylon_strerror(PYLON_ETIMEDOUT));
  EXPECT_STREQ("Operation canceled", pylon_strerror(PYLON_ECANCELED));
  EXPECT_STREQ("Unknown error", pylon_strerror(4095));
  pylon_netaddr a{AF_INET, 44445, 0, {127, 0, 0, 1}};
  char buf[64];
  EXPECT_EQ(15, pylon_format_netaddr(&a, buf, sizeof buf));
  EXPECT_STREQ("127.0.0.1:44445", buf);
  pylon_netaddr b{AF_INET6, 8, 0, {}};
  b.addr[15] = 1;
  EXPECT_GT(pylon_format_netaddr(&b, buf, sizeof buf), 0);
  EXPECT_STREQ("[::1]:8", buf);
  EXPECT_LT(pylon_format_netaddr(&a, buf, 5), 0);
  pylon_netaddr c{};
  EXPECT_LT(pylon_format_netaddr(&c, buf, sizeof buf), 0);
}

TEST(PylonDeath, BrokenInvariantStops) {
  EXPECT_DEATH(pylon_bug_at("f.cpp", 7, "x"), "f.cpp:7");
  EXPECT_DEATH(pylon_move_from_coroutine(), "without a move");
  EXPECT_EQ(nullptr, __pylon_thread_tls.co);
  EXPECT_EQ(nullptr, __pylon_thread_tls.ctx);
}

}  // namespace
