/*
 * Checks Mutex through its scope guards, probing from other threads because the owner's own
 * TryLock would succeed.
 */
#include "core/common/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Mutex, RecursiveAndExclusive) {
  Mutex mutex;
  {
    Common::Locker<Mutex> outer(mutex);
    Common::Locker<Mutex> inner(mutex);  // the owner re-enters
    bool taken = true;
    std::thread([&] { taken = mutex.TryLock(); }).join();
    EXPECT_FALSE(taken);
    {
      // Two levels are held, so both must be released before another thread can enter.
      Common::Unlocker<Mutex> open(mutex);
      Common::Unlocker<Mutex> open2(mutex);
      std::thread([&] {
        taken = mutex.TryLock();
        if (taken) mutex.Unlock();
      }).join();
      EXPECT_TRUE(taken);
    }
  }
  Common::Locker<Mutex> detached(mutex);
  detached.Detach();
  EXPECT_EQ(mutex.Unlock(), 0);
}

}  // namespace
