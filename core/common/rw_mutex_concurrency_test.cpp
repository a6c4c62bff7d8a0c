#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/event.h"
#include "core/common/rw_mutex.h"

namespace {

using Common::RWMutex;
using namespace std::chrono_literals;

bool FinishesWithin(std::future<void>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(RWMutex, SoleReaderUpgradesAtOnce) {
  RWMutex m;
  auto done = std::async(std::launch::async, [&] {
    m.LockForReading();
    m.LockForReading();  // read locks of one thread nest
    m.LockForWriting();
    m.UnlockAfterWriting();
    m.UnlockAfterReading();
    m.UnlockAfterReading();
  });
  EXPECT_TRUE(FinishesWithin(done, 10s));
}

TEST(RWMutex, UpgradeWaitsForAnotherReader) {
  RWMutex m;
  Event reader_in(true, false), release_reader(true, false);
  std::thread reader([&] {
    m.LockForReading();
    reader_in.Set();
    release_reader.Wait();
    m.UnlockAfterReading();
  });
  reader_in.Wait();
  std::atomic<bool> writing{false};
  auto writer = std::async(std::launch::async, [&] {
    m.LockForReading();
    m.LockForWriting();
    writing = true;
    m.UnlockAfterWriting();
    m.UnlockAfterReading();
  });
  EXPECT_FALSE(FinishesWithin(writer, 50ms));
  EXPECT_FALSE(writing.load());
  release_reader.Set();
  EXPECT_TRUE(FinishesWithin(writer, 10s));
  EXPECT_TRUE(writing.load());
  reader.join();
}

TEST(RWMutex, WriterReentersAndReadsAndIsClearedOnlyAtDepthZero) {
  RWMutex m;
  m.LockForWriting();
  m.LockForWriting();
  m.LockForReading();
  m.UnlockAfterReading();
  m.UnlockAfterWriting();  // depth 2 -> 1: still the writer
  auto reader = std::async(std::launch::async, [&] {
    m.LockForReading();
    m.UnlockAfterReading();
  });
  EXPECT_FALSE(FinishesWithin(reader, 50ms));
  m.UnlockAfterWriting();
  EXPECT_TRUE(FinishesWithin(reader, 10s));
}

TEST(RWMutex, ReadersShareTheLock) {
  RWMutex m;
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Event all_in(true, false);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      m.LockForReading();
      if (++inside == kReaders) all_in.Set();
      all_in.Wait(10000);
      most = std::max(most.load(), inside.load());
      --inside;
      m.UnlockAfterReading();
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(most.load(), kReaders);
}

TEST(RWMutex, ReadLockReleasedByAnotherThreadLeavesAStaleRecord) {
  RWMutex m;
  std::thread taker([&] { m.LockForReading(); });
  taker.join();
  std::thread releaser([&] { m.UnlockAfterReading(); });  // lowers the count, not its record
  releaser.join();
  auto writer = std::async(std::launch::async, [&] {
    m.LockForWriting();
    m.UnlockAfterWriting();
  });
  EXPECT_TRUE(FinishesWithin(writer, 10s));
}

// A thread's own read locks are what lets it upgrade. Locks it left behind on a destroyed lock
// must not count for a new lock made at the same address, or it would write beside a reader.
TEST(RWMutex, ReadLocksLeftOnADestroyedLockDoNotCountForTheNextOne) {
  Event reader_in(true, false), release_reader(true, false);
  auto first = std::make_unique<RWMutex>();
  std::atomic<RWMutex*> second{nullptr};
  std::atomic<bool> writing{false};
  auto writer = std::async(std::launch::async, [&] {
    first->LockForReading();  // never released
    first.reset();
    second = new RWMutex;
    reader_in.Wait();
    second.load()->LockForWriting();
    writing = true;
    second.load()->UnlockAfterWriting();
  });
  while (second.load() == nullptr) std::this_thread::yield();
  std::thread reader([&] {
    second.load()->LockForReading();
    reader_in.Set();
    release_reader.Wait();
    second.load()->UnlockAfterReading();
  });
  EXPECT_FALSE(FinishesWithin(writer, 50ms));
  EXPECT_FALSE(writing.load()) << "another thread still reads";
  release_reader.Set();
  EXPECT_TRUE(FinishesWithin(writer, 10s));
  reader.join();
  delete second.load();
}

TEST(RWMutex, WritersExcludeEachOtherAndReaders) {
  RWMutex m;
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        Common::MutexWriteLock w(m);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        m.LockForReading();
        if (a != b) torn = true;
        m.UnlockAfterReading();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 20000);
}

// A thread's own objects are destroyed in the reverse order of their making, so an object made
// before the thread first took a read lock is destroyed after the lock's own per-thread records
// would be; locks taken there (as static objects' destructors do at the end of the process)
// still work.
TEST(RWMutex, LocksWorkWhileTheThreadsOwnObjectsAreDestroyed) {
  static RWMutex m;
  static std::atomic<int> reads{0};
  struct ReadsAtTheEnd {
    ~ReadsAtTheEnd() {
      for (int i = 0; i < 3; ++i) {
        m.LockForReading();
        m.LockForReading();
        m.UnlockAfterReading();
        m.UnlockAfterReading();
        ++reads;
      }
      Common::MutexWriteLock w(m);  // a sole reader's records are gone: writing is free
    }
  };
  std::thread([] {
    thread_local ReadsAtTheEnd atTheEnd;
    (void)&atTheEnd;
    m.LockForReading();
    m.UnlockAfterReading();
  }).join();
  EXPECT_EQ(reads.load(), 3);
}

}  // namespace
