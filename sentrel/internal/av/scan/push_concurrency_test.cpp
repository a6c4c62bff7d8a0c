// Pushes that come at once are stored together: every push is answered after its own row is
// stored, a report that cannot be stored fails only its own push, and the retention after each
// report keeps the rows it would keep if the pushes came one by one.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/internal/av/scan/manager.h"
#include "sentrel/internal/sqlx/sqlx.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::scan {
namespace {

std::string Report(const std::string& id, const std::string& scanned = "100") {
  return R"({"taskId":")" + id +
         R"(","resultCode":"OK","startedTimestamp":"2024-05-01 10:00:00","finishedTimestamp":"f","scanned":)" +
         scanned + "}";
}

struct Outcome {
  std::atomic<int> wrong{0};
  std::set<std::string> answered;  // the ids answered 200
};

// kThreads pushers at once; every fifth push of each carries a count no row can hold. A
// foreign connection holds a read lock for a while first, so that pushes pile up behind the
// first commit.
void PushAtOnce(http::Router& router, const std::string& db, int threads, int each, Outcome& run) {
  auto reader = sqlx::DB::Open(db);
  ASSERT_TRUE(reader.ok());
  auto hold = (*reader)->Begin();
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE((*hold).Query("SELECT COUNT(*) FROM scan_reports").ok());
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        const bool bad = i % 5 == 4;
        auto r = testkit::Do(router, "PUT", kReportPath, Report(id, bad ? "9223372036854775808" : "100"));
        if (r.status != (bad ? 500 : 200)) ++run.wrong;
        if (r.status == 200) {
          std::lock_guard lk(mu);
          run.answered.insert(id);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(hold->Rollback());
  for (auto& t : ts) t.join();
}

// The module over a store of its own, with the given retention.
class ScanPushConcurrency : public ::testing::Test {
 protected:
  void Make(std::int64_t retention) {
    auto made = Manager::NewManager(router, retention, db);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    m = *made;
  }
  nlohmann::json List() {
    return nlohmann::json::parse(testkit::Do(router, "GET", std::string(kReportPath) + "?limit=-1").body);
  }
  testkit::TempDir dir;
  testkit::LogCapture logs;
  http::Router router;
  const std::string db = dir.File("monitoring-av.db");
  std::shared_ptr<Manager> m;
};

TEST_F(ScanPushConcurrency, PushesStoredTogetherAreEachAnsweredForTheirOwnRow) {
  Make(10000);
  constexpr int kThreads = 8, kEach = 20;
  Outcome run;
  PushAtOnce(router, db, kThreads, kEach, run);
  EXPECT_EQ(run.wrong, 0);
  EXPECT_EQ(run.answered.size(), static_cast<std::size_t>(kThreads * kEach * 4 / 5));
  std::set<std::string> stored;
  for (const auto& r : List()) stored.insert(r["taskId"].get<std::string>());
  EXPECT_EQ(stored, run.answered);
  EXPECT_EQ(logs.Count("AV scan report added"), static_cast<int>(run.answered.size()));
  EXPECT_EQ(logs.Count("PUT scan report: add report failed"), kThreads * kEach / 5);
  int signals = 0;
  while (m->ScanCompleted()->TryRecv()) ++signals;
  EXPECT_EQ(signals, static_cast<int>(run.answered.size()));
}

TEST_F(ScanPushConcurrency, RetentionHoldsForPushesStoredTogether) {
  Make(3);
  Outcome run;
  PushAtOnce(router, db, 6, 5, run);
  EXPECT_EQ(run.wrong, 0);
  EXPECT_EQ(List().size(), 3u);
  EXPECT_EQ(testkit::RowCount(db, "scan_reports"), 3);
}

}  // namespace
}  // namespace sentrel::scan
