/*
 * Exercises the two notifying calls of Progress on a single thread, with lambdas that record what
 * they receive.
 */
#include "standin/fileprovider/extension/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Progress, CancelsOnceAndOnlyWhenCancellable) {
  FileProvider::Progress fixed(100);
  int calls = 0;
  fixed.SetCancellationHandler([&] { ++calls; });
  // A new progress is not cancellable, so this call must leave no trace; the same call works once
  // the flag is set below.
  fixed.Cancel();
  EXPECT_FALSE(fixed.IsCancelled());
  EXPECT_EQ(calls, 0);
  fixed.SetCancellable(true);
  fixed.Cancel();
  fixed.Cancel();
  EXPECT_TRUE(fixed.IsCancelled());
  EXPECT_EQ(calls, 1);
}

TEST(Progress, ReportsEveryCompletedCountToItsWatcher) {
  FileProvider::Progress p(100);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  p.SetCompletedChangeHandler([&](std::int64_t c, std::int64_t t) { seen.push_back({c, t}); });
  p.SetCompletedUnitCount(42);
  p.SetCompletedUnitCount(100);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{42, 100}, {100, 100}}));
  EXPECT_EQ(p.CompletedUnitCount(), 100);
  // A watcher may read the progress it is told about: no lock is held while it runs.
  p.SetCompletedChangeHandler([&](std::int64_t, std::int64_t) { (void)p.CompletedUnitCount(); });
  // Were the handler run under the lock, its read would lock the non-recursive mutex again on the
  // same thread, and the test could hang here.
  p.SetCompletedUnitCount(7);
  EXPECT_EQ(p.CompletedUnitCount(), 7);
}

}  // namespace
