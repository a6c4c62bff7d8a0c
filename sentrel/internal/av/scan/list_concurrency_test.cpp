// Lists read while reports are pushed through the route and written by another connection:
// a list that starts after a write has ended shows that write, kept reply or not.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/internal/av/scan/manager.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::scan {
namespace {

// Two writers and three readers run together. Threads count failures in an atomic, which is
// checked once all have joined.
TEST(ScanListConcurrency, AListShowsEveryWriteThatEndedBeforeIt) {
  testkit::TempDir dir;
  testkit::LogCapture logs;
  http::Router router;
  auto m = Manager::NewManager(router, 10000, dir.File("monitoring-av.db"));
  ASSERT_TRUE(m.ok()) << m.error().Text();
  auto other = sqlx::DB::Open(dir.File("monitoring-av.db"));
  ASSERT_TRUE(other.ok());

  constexpr int kPushes = 60;
  constexpr int kForeign = 40;
  std::atomic<int> ended{0};
  // Must equal the number of writer threads, since the readers stop when it reaches 0.
  std::atomic<int> writersLeft{2};
  std::atomic<int> failures{0};
  std::thread pusher([&] {
    for (int i = 0; i < kPushes; ++i) {
      const std::string body =
          R"({"taskId":"p)" + std::to_string(i) +
          R"(","resultCode":"OK","startedTimestamp":"2024-05-01 10:00:00","finishedTimestamp":"f"})";
      if (testkit::Do(router, "PUT", kReportPath, body).status != 200) ++failures;
      // Raised only after the write has returned, so ended never counts a write still under way.
      ++ended;
    }
    --writersLeft;
  });
  std::thread foreign([&] {
    for (int i = 0; i < kForeign; ++i) {
      // The x IDs differ from the pusher's p IDs, so neither writer replaces the other's rows.
      auto r = (*other)->Exec("INSERT INTO scan_reports VALUES ('x" + std::to_string(i) +
                              "', '', '', 'OK', 0, '2024-05-01 10:00:00', 'f', '', '', 0, 0)");
      if (!r.ok()) ++failures;
      ++ended;
    }
    --writersLeft;
  });
  std::vector<std::thread> readers;
  std::atomic<int> lists{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (writersLeft.load() > 0) {
        // Taken before the request: writes that end during the list may be missing from it without
        // being a failure.
        const int before = ended.load();
        auto r = testkit::Do(router, "GET", std::string(kReportPath) + "?limit=-1");
        ++lists;
        // 404 is accepted as the empty list, so it is right only if no write had ended.
        if (r.status == 404) {
          if (before != 0) ++failures;
          continue;
        }
        const auto list = nlohmann::json::parse(r.body, nullptr, false);
        // With before at 12, a list of 12 or 14 passes and one of 11 fails. Unparsable text is not
        // an array and fails too.
        if (r.status != 200 || !list.is_array() || static_cast<int>(list.size()) < before) ++failures;
      }
    });
  }
  pusher.join();
  foreign.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a pass in which no reader ever got a list.
  EXPECT_GT(lists.load(), 0);
  auto last = testkit::Do(router, "GET", std::string(kReportPath) + "?limit=-1");
  ASSERT_EQ(last.status, 200);
  // 60 pushed and 40 inserted reports make 100.
  EXPECT_EQ(nlohmann::json::parse(last.body).size(), static_cast<std::size_t>(kPushes + kForeign));
}

}  // namespace
}  // namespace sentrel::scan
