// The core library's locks and events against the standard library and pthreads doing the same
// job: uncontended lock/unlock, a two-thread event ping-pong and read locks on eight threads.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// Each reader thread on a processor of its own, spread over the ones the thread may use, the same
// for both locks, for the length of one run (the first reader is the benchmark's main thread).
// Left to the scheduler, two readers now and then shared a processor or moved between them, and
// with them the rate of the lock whose read takes a load and then a swap (pthread_rwlock's): from
// 18 to 29 million per second among the repetitions of one run, while ours stayed within 10%.
class PinnedReader {
 public:
  explicit PinnedReader(const benchmark::State& state) {
    CPU_ZERO(&before_);
    if (pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0) return;  // left as it is
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) cpus.push_back(cpu);
    const size_t index = static_cast<size_t>(state.thread_index()) * cpus.size() / static_cast<size_t>(state.threads());
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[index % cpus.size()], &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~PinnedReader() {
    // An unpinned thread only leaves its placement to the scheduler, as before.
    if (pinned_) (void)pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
  }
  PinnedReader(const PinnedReader&) = delete;
  PinnedReader& operator=(const PinnedReader&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

void BM_RWMutexRead(benchmark::State& state) {
  const PinnedReader pinned(state);
  for (auto _ : state) {
    rw.LockForReading();
    rw.UnlockAfterReading();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_PthreadRwlockRead(benchmark::State& state) {
  const PinnedReader pinned(state);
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
