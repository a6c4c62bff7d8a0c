// The core library's locks and events against the standard library and pthreads doing the same
// job: uncontended lock/unlock, a two-thread event ping-pong and read locks on eight threads.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/common/event.h"
#include "core/common/mutex.h"
#include "core/common/rw_mutex.h"
#include "core/common/static_mutex.h"

namespace {

template <typename M>
void LockUnlock(benchmark::State& state, M& m) {
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename M>
struct StdNames {  // adapts Lock/Unlock to lock/unlock
  M& m;
  void lock() { m.Lock(); }
  void unlock() { m.Unlock(); }
};

void BM_Mutex(benchmark::State& state) {
  static Mutex m;
  StdNames<Mutex> a{m};
  LockUnlock(state, a);
}
void BM_StaticMutex(benchmark::State& state) {
  static Common::StaticMutex m;
  StdNames<Common::StaticMutex> a{m};
  LockUnlock(state, a);
}
void BM_StdMutex(benchmark::State& state) {
  static std::mutex m;
  LockUnlock(state, m);
}
BENCHMARK(BM_Mutex);
BENCHMARK(BM_StaticMutex);
BENCHMARK(BM_StdMutex);

// One round trip: this thread sets ping, the partner answers with pong.
void BM_EventPingPong(benchmark::State& state) {
  Event ping(false, false), pong(false, false);
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      if (stop) return;
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  stop = true;
  ping.Set();
  partner.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: nobody, 1: partner's turn, 2: ours
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 2;
      cv.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> l(m);
    for (auto _ : state) {
      turn = 1;
      cv.notify_all();
      cv.wait(l, [&] { return turn == 2; });
    }
    stop = true;
    cv.notify_all();
  }
  partner.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

Common::RWMutex rw;
pthread_rwlock_t prw = PTHREAD_RWLOCK_INITIALIZER;

void BM_RWMutexRead(benchmark::State& state) {
  for (auto _ : state) {
    rw.LockForReading();
    rw.UnlockAfterReading();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_PthreadRwlockRead(benchmark::State& state) {
  for (auto _ : state) {
    pthread_rwlock_rdlock(&prw);
    pthread_rwlock_unlock(&prw);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RWMutexRead)->Threads(8)->UseRealTime();
BENCHMARK(BM_PthreadRwlockRead)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
