#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "core/common/static_mutex.h"

namespace {

using Common::Locker;
using Common::StaticMutex;

// Zero-filled storage that no constructor has touched: how a mutex of static storage looks
// before static construction.
alignas(StaticMutex) unsigned char never_constructed[sizeof(StaticMutex)];

StaticMutex& Zeroed(unsigned char* storage) {
  std::memset(storage, 0, sizeof(StaticMutex));
  return *std::launder(reinterpret_cast<StaticMutex*>(storage));
}

// Each thread adds 1 per round; every other round it re-enters the lock it holds.
long HammerFromThreads(StaticMutex& m, int threads, int rounds) {
  long total = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        Locker<StaticMutex> outer(m);
        if (i % 2 == 0) {
          Locker<StaticMutex> inner(m);
          ++total;
        } else {
          ++total;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return total;
}

TEST(StaticMutex, NeverConstructedStorageLocksRecursively) {
  StaticMutex& m = *std::launder(reinterpret_cast<StaticMutex*>(never_constructed));
  m.Lock();
  m.Lock();
  m.Lock();
  m.Unlock();
  m.Unlock();
  bool other_got_it = false;
  std::thread other([&] {
    m.Lock();
    other_got_it = true;
    m.Unlock();
  });
  m.Unlock();  // only now is it free
  other.join();
  EXPECT_TRUE(other_got_it);
}

TEST(StaticMutex, EightThreadsGiveTheExactTotal) {
  alignas(StaticMutex) unsigned char storage[sizeof(StaticMutex)];
  StaticMutex& m = Zeroed(storage);
  EXPECT_EQ(HammerFromThreads(m, 8, 100000), 800000);
  EXPECT_TRUE(m.HasWaitSignal());  // contention made one
  m.~StaticMutex();
}

TEST(StaticMutex, AfterDestructionStillExcludesAndDropsItsSignal) {
  alignas(StaticMutex) unsigned char storage[sizeof(StaticMutex)];
  StaticMutex& m = Zeroed(storage);
  HammerFromThreads(m, 2, 1000);
  m.~StaticMutex();
  EXPECT_FALSE(m.HasWaitSignal());
  EXPECT_EQ(HammerFromThreads(m, 4, 20000), 80000);
  EXPECT_FALSE(m.HasWaitSignal());  // nobody waits any more
}

TEST(StaticMutex, UncontendedUseMakesNoSignal) {
  alignas(StaticMutex) unsigned char storage[sizeof(StaticMutex)];
  StaticMutex& m = Zeroed(storage);
  for (int i = 0; i < 1000; ++i) {
    Locker<StaticMutex> l(m);
  }
  EXPECT_FALSE(m.HasWaitSignal());
}

}  // namespace
