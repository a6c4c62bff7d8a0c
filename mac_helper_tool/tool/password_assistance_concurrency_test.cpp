// Passes for one path arrive on a concurrent queue: of requests made at the same moment,
// exactly one is accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mac_helper_tool/tool/password_assistance.h"

namespace {

TEST(RecentPasswordRequestsConcurrency, OneOfManySimultaneousRequestsIsAccepted) {
  Harbrix::RecentPasswordRequests recent;
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int j = 0; j < 100; ++j) {
        if (!recent.IsDuplicate("/same")) accepted.fetch_add(1);
        // Other paths meanwhile, fewer than the table holds: none of them may push "/same" out.
        if (j < 20) (void)recent.IsDuplicate("/other/" + std::to_string(i * 100 + j));
      }
    });
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_LE(recent.Size(), Harbrix::RecentPasswordRequests::kMaxEntries);
}

}  // namespace
