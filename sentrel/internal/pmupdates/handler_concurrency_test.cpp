/*
 * Tests the patch-management module from the HTTP routes down to a real SQLite file, plus a few
 * model functions on their own. The fixture wires database, controller and routes as a program
 * would, sends requests straight to the router, and checks the result through other routes or
 * through separate handles on the same file. Steps within a test build on each other: ids, row
 * counts and approval states carry over from earlier requests, so inserting or reordering a
 * request changes later expectations.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "sentrel/internal/pmupdates/database/database.h"
#include "sentrel/internal/pmupdates/handler.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::pmupdates {
namespace {

using nlohmann::json;
using testkit::Do;

// Constants in one file are initialised from top to bottom, so kCall has to stay above the ones
// built from it.
const std::string kCall = "/api/monitoring/v1/playbook/call/";
const std::string kAvailable = kCall + "event_pm_availableupdates";
const std::string kApprovedReq = kCall + "event_pm_approvedupdatesrequest";
const std::string kInstall = kCall + "event_pm_updatesinstallreport";
const std::string kApproval = "/api/monitoring/v1/pm_updates/user_approval_status";
const std::string kReports = "/api/monitoring/v1/pm_updates/update_install_report";
const std::string kUpdates = "/api/monitoring/v1/pm_updates/updates";

// Builds one Microsoft item; "g1" gets the title "Tg1". The arguments are pasted in unescaped,
// cves as ready-made JSON, so a guid must not contain quotes.
std::string MS(const std::string& guid, const std::string& cves = R"([{"Id":"CVE-1"}])",
               const std::string& base = "b1") {
  return R"({"Type":"Microsoft","Guid":")" + guid + R"(","Title":"T)" + guid + R"(","BaseVersion":")" + base +
         R"(","Size":7,"ReleaseDate":1700000000,"CVEList":)" + cves + "}";
}
// The separator goes before every item but the first, so an empty list gives {"Items":[]}.
std::string Items(const std::vector<std::string>& items) {
  std::string s = R"({"Items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]}";
}
// Carries a fixed Id of 99 and a date in 2020 on purpose, so that a test can tell whether the
// server took them over.
std::string Report(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s = R"({"Id":99,"ReportDate":"2020-01-01T00:00:00Z","Items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    s += (i ? "," : "") + std::string(R"({"UpdateItem":{"Type":"Microsoft","Guid":")") + items[i].first +
         R"("},"Status":")" + items[i].second + R"("})";
  }
  return s + "]}";
}

// Each test gets its own directory, database file, router and controller, so ids start at 1 and no
// rows leak from one test to another.
class PMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("monitoring.db");
    auto db = database::InitDB(path_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    auto c = UpdateController::NewController(db_.runner, std::make_shared<DataProvider>());
    ASSERT_TRUE(c.ok());
    c_ = *c;
    ASSERT_TRUE(Manager::NewManager(router_, c_).ok());
  }
  void TearDown() override { (void)db_.closer(); }
  // Also expects an empty body, so it suits the write routes only. A failed ASSERT_EQ leaves just
  // this helper, and the calling test goes on.
  void Ok(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Do(router_, method, target, body);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.body, "");
  }
  json Get(const std::string& target) {
    auto r = Do(router_, "GET", target);
    // EXPECT is used because ASSERT macros work only in functions that return void.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  std::map<std::string, std::string> Approvals() {
    std::map<std::string, std::string> m;
    // The body needs a name: looping directly over a member of the temporary would leave the loop
    // with a reference to a destroyed object.
    const json body = Get(kApprovedReq);
    for (const auto& u : body["Updates"]) {
      m[u["Item"]["Guid"].get<std::string>()] = u["ApprovalStatus"].get<std::string>();
    }
    return m;
  }
  // Reads the first column of the first row through a handle of its own. A failed query and an
  // empty result both give "", so a test should compare with a value that is not empty.
  std::string Text(const std::string& sql) {
    auto db = *sqlx::DB::Open(path_);
    auto rows = db->Query(sql);
    std::string v;
    if (rows && rows->Next()) (void)rows->Scan(v);
    return v;
  }
  // Members are destroyed in reverse order, so the directory outlives the members below that use
  // the file in it.
  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  http::Router router_;
  std::string path_;
  database::DB db_;
  std::shared_ptr<UpdateController> c_;
};

TEST_F(PMTest, PushesMergeIntoTheStoredUpdates) {
  Ok("POST", kAvailable + "?type=Microsoft",
     Items({MS("g1", R"([{"Id":"CVE-1"},{"Id":"CVE-2"}])"), MS("g2"), MS("g3"), MS("nocve", "[]")}));
  auto list = Get(kUpdates);
  // Four items were pushed, but the one with an empty CVE list is not stored.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& u : list) EXPECT_TRUE(u["IsLastScan"].get<bool>());
  EXPECT_EQ(list[0]["CVEListStr"], "CVE-1,CVE-2");
  EXPECT_EQ(list[0]["CVEList"], json::parse(R"([{"Id":"CVE-1"},{"Id":"CVE-2"}])"));
  EXPECT_EQ(Approvals(),
            (std::map<std::string, std::string>{{"g1", "Approved"}, {"g2", "Approved"}, {"g3", "Approved"}}));
  // Shared CVE names are stored once.
  EXPECT_EQ(testkit::RowCount(path_, "cve"), 2);
  // g1 has two links, g2 and g3 one each: 2 + 1 + 1 = 4.
  EXPECT_EQ(testkit::RowCount(path_, "cve_to_update"), 4);
  // The approved list does not expand the CVE lists.
  EXPECT_TRUE(Get(kApprovedReq)["Updates"][0]["Item"]["CVEList"].is_null());

  // A second push repeating g2 adds nothing and leaves only g2 in the last scan.
  Ok("POST", kAvailable + "?type=Microsoft", Items({MS("g2", R"([{"Id":"CVE-7"}])", "b2")}));
  EXPECT_EQ(testkit::RowCount(path_, "updates"), 3);
  list = Get(kUpdates);
  std::map<std::string, bool> last;
  for (const auto& u : list) last[u["Guid"].get<std::string>()] = u["IsLastScan"].get<bool>();
  EXPECT_EQ(last, (std::map<std::string, bool>{{"g1", false}, {"g2", true}, {"g3", false}}));
  // Ids follow the order of the first push, so g2 is 2. Its base version was b1, which shows that
  // the repeat overwrote the stored row.
  EXPECT_EQ(Get(kUpdates + "?ids=2")[0]["BaseVersion"], "b2");
  // The scan date is written as UTC text with six fraction digits.
  const std::string date = Text("SELECT CAST(scan_date AS TEXT) FROM updates WHERE guid = 'g2'");
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
  ASSERT_EQ(date.size(), shape.size()) << date;
  // Where the shape has a d the date must have a digit; elsewhere the characters must be equal.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_EQ(shape[i] == 'd' ? (std::isdigit(static_cast<unsigned char>(date[i])) ? 'd' : '?') : date[i], shape[i])
        << date;
  }
  // g1 and g3 are still stored, but they left the last scan and so also the approved list.
  EXPECT_EQ(Get(kApprovedReq)["Updates"].size(), 1u);
}

TEST_F(PMTest, ThirdPartyIdentityIsVendorProductVersionLanguagePlatform) {
  // Only title and version vary between calls. A new title with version 1 hits the same row, while
  // version 2 makes a second one.
  auto tp = [](const std::string& title, const std::string& version) {
    return R"({"Type":"ThirdParty","Vendor":"V","Product":"P","Version":")" + version + R"(","Title":")" + title +
           R"(","CVEList":[{"Id":"CVE-1"}]})";
  };
  Ok("POST", kAvailable + "?type=ThirdParty", Items({tp("a", "1")}));
  Ok("POST", kAvailable + "?type=ThirdParty", Items({tp("b", "1")}));
  EXPECT_EQ(testkit::RowCount(path_, "updates"), 1);
  Ok("POST", kAvailable + "?type=ThirdParty", Items({tp("b", "2")}));
  EXPECT_EQ(testkit::RowCount(path_, "updates"), 2);
  EXPECT_EQ(Get(kUpdates + "?type=Microsoft"), json(nullptr));
}

TEST_F(PMTest, ApprovalDeclinesExactlyTheUpdatesNotApproved) {
  Ok("POST", kAvailable + "?type=Microsoft", Items({MS("g1"), MS("g2"), MS("g3")}));
  const std::map<std::string, std::string> want = {{"g1", "Approved"}, {"g2", "Declined"}, {"g3", "Declined"}};
  Ok("PATCH", kApproval, R"({"ids":[1]})");
  EXPECT_EQ(Approvals(), want);
  // Sets all three back to Approved; otherwise the next check, which expects the same map, could
  // pass on the state left by the first PATCH.
  Ok("PATCH", kApproval + "?approve_all=true");
  // Three ids, as many as there are updates, yet only update 1 is approved.
  Ok("PATCH", kApproval, R"({"ids":[1,1,1]})");
  EXPECT_EQ(Approvals(), want);
  // Unknown ids approve nothing and decline every stored update.
  Ok("PATCH", kApproval + "?approve_all=yes", R"({"IDS":[7,8,9]})");
  // The request passing at all shows two more things: approve_all=yes did not count as true, and
  // the key IDS was accepted for ids, since an empty list would have given 400.
  EXPECT_EQ(Approvals(),
            (std::map<std::string, std::string>{{"g1", "Declined"}, {"g2", "Declined"}, {"g3", "Declined"}}));
  Ok("PATCH", kApproval + "?approve_all=true");
  EXPECT_EQ(Get(kApprovedReq + "?status=Declined")["Updates"], json(nullptr));
  EXPECT_EQ(Get(kApprovedReq + "?status=approved")["Updates"].size(), 3u);
}

TEST_F(PMTest, InstallReportsAndReboots) {
  Ok("POST", kAvailable + "?type=Microsoft", Items({MS("g1"), MS("g2"), MS("g3")}));
  Ok("POST", kInstall, Report({{"g1", "OK"}, {"g2", "Failed"}}));
  std::map<std::string, bool> last;
  for (const auto& u : Get(kUpdates)) last[u["Guid"].get<std::string>()] = u["IsLastScan"].get<bool>();
  // Only the update reported OK leaves the last scan. The failed g2 and the unreported g3 stay in
  // it.
  EXPECT_EQ(last, (std::map<std::string, bool>{{"g1", false}, {"g2", true}, {"g3", true}}));
  auto reports = Get(kReports);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0]["Id"], 99);
  // ReportDate is in Unix seconds. The bound lies in September 2020, after the date in the posted
  // report, so a value above it cannot be the client's.
  EXPECT_GT(reports[0]["ReportDate"].get<std::int64_t>(), 1600000000);
  EXPECT_EQ(reports[0]["Items"].size(), 2u);

  // An item that matches no stored update fails the whole report.
  EXPECT_EQ(Do(router_, "POST", kInstall, Report({{"g2", "OK"}, {"nope", "OK"}})).status, 500);
  // The count is still 1, so a refused report leaves no row behind, although its first item did
  // match.
  EXPECT_EQ(testkit::RowCount(path_, "updates_install_report"), 1);

  const log::Logger& ctx = log::Root();
  Ok("POST", kInstall, Report({{"g2", "RebootRequired"}, {"g3", "RebootRequired"}}));
  // g2 and g3 only start waiting with this report; nothing was waiting before it, so it is not a
  // report that follows a reboot.
  EXPECT_FALSE(c_->GetLastReportInfo(ctx)->ForRebootRequired);
  EXPECT_EQ(Get(kApprovedReq + "?installation_status=reboot_required&type=bad")["Updates"].size(), 2u);
  Ok("POST", kInstall, Report({{"g2", "OK"}, {"g3", "RebootRequired"}}));
  auto info = c_->GetLastReportInfo(ctx);
  ASSERT_TRUE(info.ok());
  // Both items of this third report were waiting for a reboot after the second one, which makes it
  // the report after the reboot, even though g3 needs another.
  EXPECT_TRUE(info->ForRebootRequired);
  // The id is 3 and not 4, so the refused report used up no id.
  EXPECT_EQ(info->ID, 3u);
  auto waiting = Get(kApprovedReq + "?installation_status=reboot_required")["Updates"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["Item"]["Guid"], "g3");
  EXPECT_EQ(waiting[0]["ApprovalStatus"], "Approved");
  // A limit above the number of stored reports returns all of them.
  EXPECT_EQ(Get(kReports + "?limit=10").size(), 3u);
  // A report with an update not waiting for a reboot is not the one after it.
  Ok("POST", kInstall, Report({{"g3", "OK"}, {"g1", "OK"}}));
  EXPECT_FALSE(c_->GetLastReportInfo(ctx)->ForRebootRequired);
  // The reboot query writes an empty list as [], where the general approved query gives null.
  EXPECT_EQ(Get(kApprovedReq + "?installation_status=reboot_required")["Updates"], json::array());
  // An empty report stores nothing.
  Ok("POST", kInstall, R"({"Items":[]})");
  // The four rows are the three from before and the one with g3 and g1.
  EXPECT_EQ(testkit::RowCount(path_, "updates_install_report"), 4);
}

// Each row is one request with the status and error code it must get. An empty code means that the
// reply has no body.
TEST_F(PMTest, RequestsOutsideTheRules) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  } const cases[] = {
      {"POST", kAvailable, Items({}), 400, "ValidatingFailed"},
      {"POST", kAvailable + "?type=microsoft", Items({}), 400, "ParsingFailed"},
      {"POST", kAvailable + "?type=Microsoft", "", 400, "ParsingFailed"},
      {"POST", kAvailable + "?type=Microsoft", R"({"Items":[{"ScanDate":"2024-01-01"}]})", 400, "ParsingFailed"},
      {"GET", kApprovedReq + "?installation_status=installed", "", 501, ""},
      {"GET", kApprovedReq + "?type=Other", "", 400, "ParsingFailed"},
      {"POST", kInstall, R"({"ReportDate":"yesterday"})", 400, "ParsingFailed"},
      {"PATCH", kApproval, R"({"ids":[]})", 400, "ValidatingFailed"},
      {"PATCH", kApproval, R"({"ids":[-1]})", 400, "ParsingFailed"},
      {"GET", kReports + "?limit=0", "", 400, "ParsingFailed"},
      {"GET", kReports + "?limit=x", "", 400, "ParsingFailed"},
      {"GET", kUpdates + "?ids=1,2", "", 400, "ParsingFailed"},
  };
  for (const Case& c : cases) {
    auto r = Do(router_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    // An empty body is not valid JSON and parsing it would throw, so the 501 case is checked
    // apart.
    if (c.code.empty()) {
      EXPECT_EQ(r.body, "") << c.target;
    } else {
      EXPECT_EQ(json::parse(r.body)["code"], c.code) << c.target;
    }
  }
  EXPECT_EQ(Do(router_, "GET", kUpdates + "?ids=1,2").body.find("invalid id: 1,2") != std::string::npos, true);
  // Neither the refused reports nor the refused updates left a row.
  EXPECT_EQ(Get(kReports), json::array());
  EXPECT_EQ(testkit::RowCount(path_, "updates"), 0);
  Ok("POST", kAvailable + "?type=Microsoft", Items({MS("g1"), MS("g2"), MS("g3")}));
  auto two = Get(kUpdates + "?ids=1&ids=3");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["Id"], 3);
}

TEST_F(PMTest, WaitsForAWriterOnAnotherHandleOfTheFile) {
  // Another module's handle is in the middle of a write transaction on monitoring.db.
  auto other = *sqlx::DB::Open(path_);
  // An immediate transaction takes the write lock at once, so the request below is sure to meet
  // it.
  auto began = other->Begin(sqlx::TxMode::kImmediate);
  ASSERT_TRUE(began);
  sqlx::Tx writer = std::move(*began);
  ASSERT_TRUE(writer.Exec("CREATE TABLE other_module (x)"));
  // The lock is released after 200 ms from a second thread, because the request blocks this one.
  // Commit returns an Err, so false means success.
  std::thread done([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writer.Commit());
  });
  auto r = Do(router_, "POST", kAvailable + "?type=Microsoft", Items({MS("g1")}));
  // The join comes before the checks, since destroying a thread that is still joinable ends the
  // program.
  done.join();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testkit::RowCount(path_, "updates"), 1);
}

TEST_F(PMTest, CleanupDropsOnlyRowsOlderThanThirtyDays) {
  Ok("POST", kAvailable + "?type=Microsoft", Items({MS("new"), MS("old")}));
  {
    auto db = *sqlx::DB::Open(path_);
    // The date is set directly in the table, because a push stamps the current time. 31 days is
    // just past the limit of 30.
    ASSERT_TRUE(db->Exec("UPDATE updates SET scan_date = datetime('now', '-31 days') WHERE guid = 'old'"));
  }
  // The concrete class is needed here because Cleanup is not part of UpdatesRepository.
  DataProvider d;
  Err e = db_.runner->DoInTx([&](sqlx::Tx& tx) { return d.Cleanup(log::Root(), tx); });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(testkit::RowCount(path_, "updates"), 1);
  EXPECT_EQ(Text("SELECT guid FROM updates"), "new");
}

TEST(PMModel, CVEListForms) {
  // Empty parts are kept, so "a,,b" gives a, an empty ID and b, but an empty text gives no
  // entries, not one empty entry.
  EXPECT_EQ(parseCVEList("a,,b").size(), 3u);
  EXPECT_EQ(parseCVEList("a,,b")[1].ID, "");
  EXPECT_TRUE(parseCVEList("").empty());
  Update u;
  u.CVEList = {{"x"}, {"y"}};
  u.CVEListStr = "kept";
  fillCVE(u);
  // fillCVE does not replace a text that is already set, even when it disagrees with the list.
  EXPECT_EQ(u.CVEListStr, "kept");
  Update a, b;
  // Two updates whose type is neither Microsoft nor ThirdParty are not equal, even with the same
  // fields.
  a.Type = b.Type = "Other";
  EXPECT_FALSE(a.EqualMin(b));
  // 5000 nanoseconds are 5 microseconds, hence .000005. The 7200 in the third field does not shift
  // the text, which stays in UTC.
  EXPECT_EQ(FormatTimestamp(clock::Time{0, 5000, 7200}), "1970-01-01 00:00:00.000005");
}

}  // namespace
}  // namespace sentrel::pmupdates
