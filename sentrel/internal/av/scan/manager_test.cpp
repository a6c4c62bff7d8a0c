/*
 * Drives the scan module through its HTTP routes, over a real store in a temporary directory, and
 * checks replies, listed rows, queued reports and log lines. A test calls Make first, as the
 * fixture has no Manager and no routes until then. Pushes then go in through PUT, and their effect
 * is read back through the list route, the queue or the store's time window query.
 */
#include "sentrel/internal/av/scan/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::scan {
namespace {

using nlohmann::json;
using testkit::Do;

// A valid push body. extra is spliced in before the closing brace, so it must start with a comma.
// The two timestamps use different layouts, one with a space and one with a T, so both get parsed.
std::string Report(const std::string& id, const std::string& extra = "") {
  return R"({"taskId":")" + id +
         R"(","resultCode":"OK","startedTimestamp":"2024-05-01 10:00:00","finishedTimestamp":"2024-05-01T10:05:00")" +
         extra + "}";
}

class ScanTest : public ::testing::Test {
 protected:
  // The default retention is far above the row count of any test here, so rows are dropped only
  // where a test passes a small one.
  void Make(std::int64_t retention = 10000) {
    auto m = Manager::NewManager(router_, retention, dir_.File("monitoring-av.db"));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    m_ = *m;
  }
  // Counting empties the queue, so a second call would see only the reports sent since the first.
  int Queued() {
    int n = 0;
    while (m_->ScanCompleted()->TryRecv()) ++n;
    return n;
  }
  // Expects at least one stored report, because an empty list is answered with 404. The default
  // query has an empty limit and so returns at most 100 rows.
  json List(const std::string& q = "?limit=") {
    auto r = Do(router_, "GET", std::string(kReportPath) + q);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  http::Router router_;
  // Declared last and so destroyed first: the fixture lets go of the Manager before the directory
  // with its database file is removed.
  std::shared_ptr<Manager> m_;
};

TEST_F(ScanTest, InnerScanResultTakesOverAndTimestampsComeBackAsRfc3339) {
  Make();
  // The backslashes are literal in the raw string. They become JSON escapes once this text is
  // placed between the quotes of scanResult.
  const std::string inner =
      R"({\"Infected\":2,\"TotalScanned\":50,\"ODSScanType\":\"Quick\",\"ActionOnDetection\":\"Quarantine\"})";
  auto put = Do(router_, "PUT", kReportPath,
                Report("t1", R"(,"scanResult":")" + inner +
                                 R"(","infected":9,"scanned":1,"scanType":"Full","canceledByUser":true)"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(put.contentType, "");
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0];
  EXPECT_EQ(r["infected"], 2);
  EXPECT_EQ(r["scanned"], 50);
  EXPECT_EQ(r["scanType"], "Quick");
  EXPECT_EQ(r["actionOnDetection"], "Quarantine");
  EXPECT_EQ(r["canceledByUser"], true);
  // Neither input names a zone; both are read as UTC and come back in one layout.
  EXPECT_EQ(r["startedTimestamp"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(r["finishedTimestamp"], "2024-05-01T10:05:00Z");
  EXPECT_EQ(r["error"], "");  // every key is written
  EXPECT_EQ(r.size(), 11u);
  EXPECT_EQ(Queued(), 1);
}

// Report "a" has an inner "{}", which decodes to zero values that replace the outer 3 and "Full".
// Report "b" has no scanResult, so decoding fails, its outer values stay and the warning is logged
// once.
TEST_F(ScanTest, EmptyInnerObjectZeroesAndUnreadableOneKeepsOuterValues) {
  Make();
  ASSERT_EQ(Do(router_, "PUT", kReportPath, Report("a", R"(,"scanResult":"{}","infected":3,"scanType":"Full")")).status,
            200);
  ASSERT_EQ(Do(router_, "PUT", kReportPath, Report("b", R"(,"infected":3,"scanType":"Full")")).status, 200);
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["taskId"], "b");
  EXPECT_EQ(list[0]["infected"], 3);
  EXPECT_EQ(list[0]["scanType"], "Full");
  EXPECT_EQ(list[1]["infected"], 0);
  EXPECT_EQ(list[1]["scanType"], "");
  EXPECT_EQ(logs_.Count("PUT scan report: couldnt parse scan result"), 1);
}

// Three pushes leave two rows: the second "a" replaces the first and counts as newer than "b".
TEST_F(ScanTest, SameTaskIdReplacesAndMovesToTheFront) {
  Make();
  for (const char* id : {"a", "b", "a"}) ASSERT_EQ(Do(router_, "PUT", kReportPath, Report(id)).status, 200);
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["taskId"], "a");
  EXPECT_EQ(list[1]["taskId"], "b");
}

TEST_F(ScanTest, RefusedPushesStoreAndSendNothing) {
  Make();
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The cases fail at different stages. 9223372036854775808 is 2^63: it fits the unsigned field
  // and passes decoding, but the store refuses it, hence 500. "null" decodes to an empty report
  // and fails validation, while -1 and a numeric taskId already fail in decoding.
  const Case cases[] = {
      {Report("big", R"(,"infected":9223372036854775808)"), 500, "AddScanReportFailed"},
      {R"({"taskId":"x","resultCode":"OK","startedTimestamp":"s"})", 400, "ValidatingFailed"},
      {"null", 400, "ValidatingFailed"},
      {"", 400, "ParsingFailed"},
      {"{", 400, "ParsingFailed"},
      {R"({"taskId":5})", 400, "ParsingFailed"},
      {Report("neg", R"(,"scanned":-1)"), 400, "ParsingFailed"},
  };
  for (const auto& c : cases) {
    auto r = Do(router_, "PUT", kReportPath, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["code"], c.code) << c.body;
  }
  EXPECT_EQ(Queued(), 0);
  // With nothing stored, the list answers 404, which shows that no refused push left a row behind.
  EXPECT_EQ(Do(router_, "GET", std::string(kReportPath) + "?limit=").status, 404);
}

TEST_F(ScanTest, ValidationNamesEveryMissingField) {
  Make();
  // TaskID and FinishedTimestamp are missing. The started value "s" passes, because validation
  // asks only that the text is not empty.
  auto r = Do(router_, "PUT", kReportPath, R"({"resultCode":"OK","startedTimestamp":"s"})");
  ASSERT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["debug"]["msg"],
            "Add scan report validation failed, error: "
            "Key: 'ReportData.TaskID' Error:Field validation for 'TaskID' failed on the 'required' tag\n"
            "Key: 'ReportData.FinishedTimestamp' Error:Field validation for 'FinishedTimestamp' failed on the "
            "'required' tag");
}

TEST_F(ScanTest, ListLimits) {
  Make();
  // Two rows more than the default limit of 100, so that an empty limit (100 rows) and -1 (all
  // 102) give different results.
  for (int i = 0; i < 102; ++i) ASSERT_EQ(Do(router_, "PUT", kReportPath, Report("r" + std::to_string(i))).status, 200);
  struct Case {
    std::string query;
    int status;
    std::size_t rows;
  };
  // The two 404s come from different places: a limit of 0 reaches the handler and finds no rows,
  // while a request without the key goes to the plain not-found route.
  const Case cases[] = {{"?limit=", 200, 100}, {"?limit=3", 200, 3}, {"?limit=-1", 200, 102},
                        {"?limit=0", 404, 0},  {"?limit=x", 400, 0}, {"", 404, 0}};
  for (const auto& c : cases) {
    auto r = Do(router_, "GET", std::string(kReportPath) + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, "application/json");
      EXPECT_EQ(json::parse(r.body).size(), c.rows) << c.query;
    }
  }
  auto bad = Do(router_, "GET", std::string(kReportPath) + "?limit=x");
  EXPECT_EQ(json::parse(bad.body)["code"], "ParsingFailed");
  auto none = Do(router_, "GET", std::string(kReportPath) + "?limit=0");
  EXPECT_EQ(
      json::parse(none.body),
      json::parse(
          R"({"domain":"Monitoring","code":"NoScanReports","reason":"NoScanReports","debug":{"msg":"No scan report found"}})"));
}

// Of r0 to r4, a retention of 3 leaves r4, r3 and r2, listed newest first.
TEST_F(ScanTest, RetentionKeepsTheNewestRows) {
  Make(3);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Do(router_, "PUT", kReportPath, Report("r" + std::to_string(i))).status, 200);
  auto list = List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["taskId"], "r4");
  EXPECT_EQ(list[2]["taskId"], "r2");
}

TEST_F(ScanTest, RetentionOfZeroDeletesEvenTheNewRowButThePushSucceeds) {
  Make(0);
  ASSERT_EQ(Do(router_, "PUT", kReportPath, Report("only")).status, 200);
  EXPECT_EQ(Do(router_, "GET", std::string(kReportPath) + "?limit=").status, 404);
  // The queue gets the report even though retention has already removed its row.
  EXPECT_EQ(Queued(), 1);
}

TEST_F(ScanTest, TimestampsInNoLayoutOrDigitsOnly) {
  Make();
  ASSERT_EQ(Do(router_, "PUT", kReportPath,
               R"({"taskId":"t","resultCode":"OK","startedTimestamp":"yesterday","finishedTimestamp":"1700000000"})")
                .status,
            200);
  auto r = List()[0];
  // Text that fits no layout becomes the zero time, in year 1, and does not fail the push. Digits
  // alone are read as Unix seconds: 1700000000 is 2023-11-14T22:13:20Z.
  EXPECT_EQ(r["startedTimestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(r["finishedTimestamp"], "2023-11-14T22:13:20Z");
  // Stored as a number, it never qualifies for a time window.
  auto from = m_->Store()->ReportsFrom(clock::Time::Unix(0), 10);
  ASSERT_TRUE(from.ok());
  EXPECT_TRUE(from->empty());
}

// The rows lie one second before and one second after the bound of midnight UTC, so only "new" may
// come back.
TEST_F(ScanTest, ReportsFromComparesTheBoundTimeText) {
  Make();
  ASSERT_EQ(Do(router_, "PUT", kReportPath,
               R"({"taskId":"old","resultCode":"OK","startedTimestamp":"s","finishedTimestamp":"2024-04-30 23:59:59"})")
                .status,
            200);
  ASSERT_EQ(Do(router_, "PUT", kReportPath,
               R"({"taskId":"new","resultCode":"OK","startedTimestamp":"s","finishedTimestamp":"2024-05-01 00:00:01"})")
                .status,
            200);
  auto from = m_->Store()->ReportsFrom(clock::Time{1714521600, 0, 0}, 10);  // 2024-05-01 00:00:00+00:00
  ASSERT_TRUE(from.ok());
  ASSERT_EQ(from->size(), 1u);
  EXPECT_EQ((*from)[0].TaskID, "new");
}

TEST_F(ScanTest, RequestsAfterTheLoopEndedAnswer500) {
  Make();
  ASSERT_EQ(Do(router_, "PUT", kReportPath, Report("a")).status, 200);
  sync::Latch exit;
  // Closed before Loop is called, so that Loop returns on this thread and does not block the test.
  exit.Close();
  m_->Loop(exit);
  EXPECT_EQ(logs_.Count("AV scan loop: finished loop"), 1);
  auto put = Do(router_, "PUT", kReportPath, Report("b"));
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(json::parse(put.body)["code"], "AddScanReportFailed");
  // Report "a" was stored earlier, yet the list answers 500 and not 404: the read itself fails
  // now.
  auto get = Do(router_, "GET", std::string(kReportPath) + "?limit=");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(json::parse(get.body)["code"], "GetScanReportFailed");
}

}  // namespace
}  // namespace sentrel::scan
