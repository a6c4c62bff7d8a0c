// The list reply's bytes over rows of every shape a stored value can take: texts that need
// escaping, values of another storage class than the column's declared type, times in every
// layout and as numbers, and rows that cannot be read at all.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sentrel/internal/av/scan/manager.h"
#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::scan {
namespace {

using nlohmann::json;

// The reply as the server would send it: the body written whole, or the parts of a streamed one.
struct Sent {
  int status = 0;
  std::vector<std::string> parts;
  std::string Body() const {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
  }
};

class ScanListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::NewManager(router_, 10000, dir_.File("monitoring-av.db"));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    m_ = *m;
    db_ = std::dynamic_pointer_cast<Store>(m_->Store())->Database();
  }
  void Sql(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  // One row in column order, each value an SQL literal.
  void Row(const std::string& values) { Sql("INSERT INTO scan_reports VALUES (" + values + ")"); }
  Sent Get(const std::string& query = "?limit=-1") {
    http::Request req("GET", std::string(kReportPath) + query);
    http::ResponseWriter w;
    router_.ServeHTTP(w, req);
    Sent s;
    s.status = w.StatusOrOK();
    s.parts.push_back(w.TakeBody());
    if (w.Streamed()) {
      auto src = w.TakeSource();
      for (bool done = src(s.parts.back()); !done;) {
        s.parts.emplace_back();
        done = src(s.parts.back());
      }
    }
    return s;
  }
  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  http::Router router_;
  std::shared_ptr<Manager> m_;
  std::shared_ptr<sqlx::DB> db_;
};

// Columns: TaskID, ScanResult, Error, ResultCode, CanceledByUser, StartedTimestamp,
// FinishedTimestamp, ScanType, ActionOnDetection, Infected, Scanned.
TEST_F(ScanListTest, RowsOfEveryShapeGiveTheSameBytes) {
  Row("'plain', '', '', 'OK', 0, '2024-05-01 10:00:00', '2024-05-01T10:05:00', 'Quick', '', 1, 100");
  Row("'quote\"back\\slash', '{\"Infected\":2}', 'line\nfeed\ttab', 'FAIL', 1, '2024-05-01 10:00:00.123+02:00', "
      "'2024-05-01T10:00:00.5-03:30', 'Full', 'Quarantine', 0, 9223372036854775807");
  Row("'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80', CAST(X'61ff62c0af63eda080' AS TEXT), CAST(X'0001021f7f' AS TEXT), "
      "'OK', 5, '2024-05-01T10:00:00Z', '2024-05-01 10:00', 'Quick', 'Delete', '42', '+7'");
  Row("12345, 1.5, X'00ff', 7, -1, '2024-05-01', '2024-05-01T9:30', 3, 2.25, 3.0, 0");
  Row("'long text with a quote after sixteen bytes: \" and a backslash \\ and more plain text to the end', "
      "'{\"ODSScanType\":\"Quick\",\"ActionOnDetection\":\"Quarantine\",\"TotalScanned\":50}', '', 'OK', 'true', "
      "'yesterday', '2024-02-30 10:00:00', '', '', 1, 2");
  Row("'bools-as-text', '', '', 'OK', 't', 1700000000, 1700000000123, '', '', 0, 0");
  Row("'more-bools', '', '', 'OK', 'F', -62135596800, 253402300800, '', '', 0, 0");
  Row("'false-word', '', '', 'OK', 'False', 1.5, X'3230323420', '', '', 0, 0");
  Row("'zeros', '', '', 'OK', '0', '2024-05-01 10:00:00Z', '2024-12-31 23:59:59.000000001', '', '', 0, 0");
  Row("'offset-hour', '', '', 'OK', 'TRUE', '2024-05-01 10:00:00+24:00', '2024-05-01T10:00:00,25', '', '', 0, 0");
  Row("'', '</script>', '\\u0000', '-', 1, '0001-01-01 00:00:00', '9999-12-31T23:59:59.999999999+14:00', "
      "'x', 'y', 18, 19");

  const std::string want =
      R"([{"taskId":"","scanResult":"</script>","error":"\\u0000","resultCode":"-","canceledByUser":true,)"
      R"("startedTimestamp":"0001-01-01T00:00:00Z","finishedTimestamp":"9999-12-31T23:59:59.999999999+14:00",)"
      R"("scanType":"x","actionOnDetection":"y","infected":18,"scanned":19},)"
      R"({"taskId":"offset-hour","scanResult":"","error":"","resultCode":"OK","canceledByUser":true,)"
      R"("startedTimestamp":"2024-05-01T10:00:00+24:00","finishedTimestamp":"2024-05-01T10:00:00.25Z",)"
      R"("scanType":"","actionOnDetection":"","infected":0,"scanned":0},)"
      R"({"taskId":"zeros","scanResult":"","error":"","resultCode":"OK","canceledByUser":false,)"
      R"("startedTimestamp":"2024-05-01T10:00:00Z","finishedTimestamp":"2024-12-31T23:59:59.000000001Z",)"
      R"("scanType":"","actionOnDetection":"","infected":0,"scanned":0},)"
      R"({"taskId":"false-word","scanResult":"","error":"","resultCode":"OK","canceledByUser":false,)"
      R"("startedTimestamp":"1.5","finishedTimestamp":"2024 ","scanType":"","actionOnDetection":"","infected":0,)"
      R"("scanned":0},)"
      R"({"taskId":"more-bools","scanResult":"","error":"","resultCode":"OK","canceledByUser":false,)"
      R"("startedTimestamp":"0001-01-01T00:00:00Z","finishedTimestamp":"10000-01-01T00:00:00Z","scanType":"",)"
      R"("actionOnDetection":"","infected":0,"scanned":0},)"
      R"({"taskId":"bools-as-text","scanResult":"","error":"","resultCode":"OK","canceledByUser":true,)"
      R"("startedTimestamp":"2023-11-14T22:13:20Z","finishedTimestamp":"2023-11-14T22:13:20.123Z","scanType":"",)"
      R"("actionOnDetection":"","infected":0,"scanned":0},)"
      R"({"taskId":"long text with a quote after sixteen bytes: \" and a backslash \\ and more plain text to the end",)"
      R"("scanResult":"{\"ODSScanType\":\"Quick\",\"ActionOnDetection\":\"Quarantine\",\"TotalScanned\":50}",)"
      R"("error":"","resultCode":"OK","canceledByUser":true,"startedTimestamp":"0001-01-01T00:00:00Z",)"
      R"("finishedTimestamp":"0001-01-01T00:00:00Z","scanType":"","actionOnDetection":"","infected":1,"scanned":2},)"
      R"({"taskId":"12345","scanResult":"1.5","error":"\u0000)"
      "\xef\xbf\xbd"
      R"(","resultCode":"7","canceledByUser":false,)"
      R"("startedTimestamp":"2024-05-01T00:00:00Z","finishedTimestamp":"2024-05-01T09:30:00Z","scanType":"3",)"
      R"("actionOnDetection":"2.25","infected":3,"scanned":0},)"
      "{\"taskId\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\","
      "\"scanResult\":\"a\xef\xbf\xbd"
      "b\xef\xbf\xbd\xef\xbf\xbd"
      "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
      R"("error":"\u0000\u0001\u0002\u001f)"
      "\x7f"
      R"(","resultCode":"OK","canceledByUser":true,"startedTimestamp":"2024-05-01T10:00:00Z",)"
      R"("finishedTimestamp":"2024-05-01T10:00:00Z","scanType":"Quick","actionOnDetection":"Delete","infected":42,)"
      R"("scanned":7},)"
      R"({"taskId":"quote\"back\\slash","scanResult":"{\"Infected\":2}","error":"line\nfeed\ttab",)"
      R"("resultCode":"FAIL","canceledByUser":true,"startedTimestamp":"2024-05-01T10:00:00.123+02:00",)"
      R"("finishedTimestamp":"2024-05-01T10:00:00.5-03:30","scanType":"Full","actionOnDetection":"Quarantine",)"
      R"("infected":0,"scanned":9223372036854775807},)"
      R"({"taskId":"plain","scanResult":"","error":"","resultCode":"OK","canceledByUser":false,)"
      R"("startedTimestamp":"2024-05-01T10:00:00Z","finishedTimestamp":"2024-05-01T10:05:00Z","scanType":"Quick",)"
      R"("actionOnDetection":"","infected":1,"scanned":100}])";
  const Sent got = Get();
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.Body(), want);
  EXPECT_EQ(Get("?limit=2").Body(), want.substr(0, want.find(R"(},{"taskId":"zeros")") + 1) + "]");
}

// A value that reads into no field of the report fails the whole list with the reader's words.
TEST_F(ScanListTest, AnUnreadableRowFailsTheListWithItsColumn) {
  struct Case {
    std::string values;
    std::string why;
  };
  const Case cases[] = {
      {"NULL, '', '', 'OK', 0, 's', 'f', '', '', 0, 0",
       R"(column index 0, name \"TaskID\": converting NULL to string is unsupported)"},
      {"'a', '', '', 'OK', NULL, 's', 'f', '', '', 0, 0",
       R"(column index 4, name \"CanceledByUser\": converting NULL to bool is unsupported)"},
      {"'a', '', '', 'OK', 2.5, 's', 'f', '', '', 0, 0",
       R"(column index 4, name \"CanceledByUser\": converting \"2.5\" to bool: invalid syntax)"},
      {"'a', '', '', 'OK', 'maybe', 's', 'f', '', '', 0, 0",
       R"(column index 4, name \"CanceledByUser\": converting \"maybe\" to bool: invalid syntax)"},
      {"'a', '', '', 'OK', 0, NULL, 'f', '', '', 0, 0",
       R"(column index 5, name \"StartedTimestamp\": converting NULL to string is unsupported)"},
      {"'a', '', '', 'OK', 0, 's', 'f', '', '', -1, 0",
       R"(column index 9, name \"Infected\": converting -1 to uint64: out of range)"},
      {"'a', '', '', 'OK', 0, 's', 'f', '', '', 0, 'x'",
       R"(column index 10, name \"Scanned\": converting \"x\" to uint64: invalid syntax)"},
      {"'a', '', '', 'OK', 0, 's', 'f', '', '', 2.5, 0",
       R"(column index 9, name \"Infected\": converting \"2.5\" to uint64: invalid syntax)"},
  };
  for (const auto& c : cases) {
    Sql("DELETE FROM scan_reports");
    // A readable row first: the rows read before the bad one are dropped with the list.
    Row("'good', '', '', 'OK', 0, 's', 'f', '', '', 0, 0");
    Row(c.values);
    const Sent got = Get();
    EXPECT_EQ(got.status, 500) << c.values;
    EXPECT_EQ(got.Body(), R"({"domain":"Monitoring","code":"GetScanReportFailed","reason":"GetScanReportFailed",)"
                          R"("debug":{"msg":"Failed to get av scan reports, error: sql: Scan error on )" +
                              c.why + R"("}})")
        << c.values;
  }
}

TEST_F(ScanListTest, ATableWithoutTheLastColumnFailsTheList) {
  Row("'a', '', '', 'OK', 0, 's', 'f', '', '', 0, 0");
  Sql("ALTER TABLE scan_reports DROP COLUMN Scanned");
  const Sent got = Get();
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(json::parse(got.Body())["debug"]["msg"],
            "Failed to get av scan reports, error: sql: Scan error on column index 10, name \"\": no such column");
}

// A list longer than a part goes out in parts, each ending after the first report that takes
// it to the part size, and the parts join to the same array.
TEST_F(ScanListTest, LongListsGoInPartsCutAfterAReport) {
  const std::string pad(1000, 'p');
  Sql("BEGIN");
  for (int i = 0; i < 150; ++i) {
    Row("'r" + std::to_string(i) + "', '" + pad.substr(0, 200 + (i * 37) % 800) +
        "', '', 'OK', 0, '2024-05-01 10:00:00', '2024-05-01 10:05:00', 'Quick', '', " + std::to_string(i) + ", 7");
  }
  Sql("COMMIT");
  const Sent got = Get();
  ASSERT_EQ(got.status, 200);
  ASSERT_GE(got.parts.size(), 2u);
  const json all = json::parse(got.Body());
  ASSERT_EQ(all.size(), 150u);
  EXPECT_EQ(all[0]["taskId"], "r149");
  EXPECT_EQ(all[149]["infected"], 0);
  std::size_t reports = 0;
  for (std::size_t i = 0; i < got.parts.size(); ++i) {
    const std::string& p = got.parts[i];
    EXPECT_EQ(p.front(), i == 0 ? '[' : ',') << i;
    if (i + 1 < got.parts.size()) {
      EXPECT_EQ(p.back(), '}') << i;
      EXPECT_GE(p.size(), reply::kListPart) << i;
      // Without its last report the part was still below the part size.
      const std::size_t last = p.rfind(R"(,{"taskId")");
      EXPECT_LT(last, reply::kListPart) << i;
    } else {
      EXPECT_EQ(p.substr(p.size() - 2), "}]");
    }
    for (std::size_t at = p.find(R"("taskId")"); at != std::string::npos; at = p.find(R"("taskId")", at + 1)) ++reports;
  }
  EXPECT_EQ(reports, 150u);
}

// The list as the store reads it without keeping anything: the reports, written one by one.
std::string Fresh(InfoProvider& store) {
  auto reports = store.ReportsAll(-1);
  EXPECT_TRUE(reports.ok());
  std::string out = "[";
  for (std::size_t i = 0; i < reports->size(); ++i) {
    if (i) out += ',';
    AppendJSON(out, (*reports)[i]);
  }
  return out + "]";
}

// The last reply is given again while nothing it shows can have changed, and never after a
// change by any way the file can change: a push, a write through the store's own handle, a
// write or a schema change through another connection, a schema change through its own.
TEST_F(ScanListTest, AKeptReplyGoesUntilAnythingChanges) {
  auto store = std::dynamic_pointer_cast<Store>(m_->Store());
  auto other = sqlx::DB::Open(dir_.File("monitoring-av.db"));
  ASSERT_TRUE(other.ok());
  const auto push = [&](const std::string& id) {
    return testkit::Do(router_, "PUT", kReportPath,
                       R"({"taskId":")" + id +
                           R"(","resultCode":"OK","startedTimestamp":"2024-05-01 10:00:00","finishedTimestamp":"f"})")
        .status;
  };
  ASSERT_EQ(push("a"), 200);
  ASSERT_EQ(push("b"), 200);
  const std::string first = Get().Body();
  EXPECT_EQ(first, Fresh(*store));
  EXPECT_EQ(store->ListsWritten(), 1u);
  EXPECT_EQ(Get().Body(), first);
  EXPECT_EQ(store->ListsWritten(), 1u);
  // Another limit is another reply.
  EXPECT_EQ(Get("?limit=1").Body(), first.substr(0, first.find(R"(},{)") + 1) + "]");
  EXPECT_EQ(store->ListsWritten(), 2u);

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a push", [&] { ASSERT_EQ(push("c"), 200); }},
      {"a push that replaces a report with the same bytes", [&] { ASSERT_EQ(push("c"), 200); }},
      {"a write through the store's handle", [&] { Sql("UPDATE scan_reports SET Error = 'own' WHERE TaskID = 'a'"); }},
      {"a write through another connection",
       [&] { ASSERT_TRUE((*other)->Exec("UPDATE scan_reports SET Error = 'other' WHERE TaskID = 'b'").ok()); }},
      {"a schema change through the store's handle", [&] { Sql("CREATE INDEX own_index ON scan_reports(ScanType)"); }},
      {"a schema change through another connection",
       [&] { ASSERT_TRUE((*other)->Exec("CREATE INDEX other_index ON scan_reports(Error)").ok()); }},
  };
  for (const auto& c : changes) {
    Get("?limit=-1");  // kept
    const std::uint64_t before = store->ListsWritten();
    c.make();
    const Sent got = Get();
    EXPECT_EQ(store->ListsWritten(), before + 1) << c.what;
    EXPECT_EQ(got.Body(), Fresh(*store)) << c.what;
  }
  // A column gone through another connection fails the list, kept reply or not.
  Get();
  ASSERT_TRUE((*other)->Exec("ALTER TABLE scan_reports DROP COLUMN Scanned").ok());
  EXPECT_EQ(Get().status, 500);
  ASSERT_TRUE((*other)->Exec("ALTER TABLE scan_reports ADD COLUMN Scanned BIGINT").ok());
  Sql("UPDATE scan_reports SET Scanned = 0");
  EXPECT_EQ(Get().status, 200);
  // Once the loop closed the statements, the list fails as before.
  EXPECT_EQ(Get().status, 200);
  sync::Latch exit;
  exit.Close();
  m_->Loop(exit);
  EXPECT_EQ(Get().status, 500);
}

}  // namespace
}  // namespace sentrel::scan
