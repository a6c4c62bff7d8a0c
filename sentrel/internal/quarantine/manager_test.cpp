/*
 * Drives the quarantine manager through its HTTP routes and checks the replies, the log and the
 * rows in a real database file. Every test gets its own temporary directory, router and manager
 * from the fixture, so event ids start at 1 each time. Tables are inspected over separate
 * connections to the same file, which shows what was really committed. The tests cover sync, added
 * files, action responses including a locked database, list queries, retention and the state after
 * shutdown.
 */
#include "sentrel/internal/quarantine/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::quarantine {
namespace {

using nlohmann::json;
using testkit::Do;

const std::string kBase = "/api/monitoring/v1/playbook/call/";
const std::string kList = "/api/monitoring/v1/quarantine_event_list";

// The arguments are pasted in unescaped, so they must not contain quotes or backslashes, and extra
// has to begin with a comma. The fixed Timestamp lets tests tell the item's time from the
// journal's.
std::string ItemJSON(const std::string& name, const std::string& path = "/p", const std::string& extra = "") {
  return R"({"ArchiveName":")" + name + R"(","FilePath":")" + path +
         R"(","FileName":"f","Initiator":"user","PlanName":"plan","ThreatName":"T","Timestamp":1700000000)" + extra +
         "}";
}

// Wraps each item in the event envelope that the sync route expects. No items gives {"items":[]},
// a valid sync that empties the table.
std::string SyncBody(const std::vector<std::string>& items) {
  std::string s = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ",";
    s += R"({"eventType":"x","payload":{"Payload":)" + items[i] + R"(,"Payload_type":"item"}})";
  }
  return s + "]}";
}

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.File("monitoring.db");
    auto m = Manager::NewManager(router_, db_);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    m_ = *m;
  }
  // Drains the queue, so a second call counts only the signals sent since the first.
  int Signals() {
    int n = 0;
    while (auto v = m_->GetAddedToQuarantineSignal()->TryRecv()) {
      EXPECT_EQ(*v, 1u);
      ++n;
    }
    return n;
  }
  json Events(const std::string& q = "") {
    auto r = Do(router_, "GET", kList + q);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Returns the first column of the first row as text. A missing row and an empty value both give
  // "", so use it where a non-empty value is expected or the row is known to exist.
  std::string Stored(const std::string& sql) {
    auto db = sqlx::DB::Open(db_);
    auto rows = (*db)->Query(sql);
    std::string v;
    if (rows && rows->Next()) (void)rows->Scan(v);
    return v;
  }
  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  http::Router router_;
  std::string db_;
  // Held for the whole test because the routes reach the manager through a plain pointer. Being
  // declared last, it is released before the router and before the directory that holds its
  // database.
  std::shared_ptr<Manager> m_;
};

TEST_F(QuarantineTest, SyncMakesTheItemTableEqualToTheList) {
  // Gives the sync an item that is absent from its list and must disappear.
  ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON("gone")).status, 200);
  auto r = Do(router_, "POST", kBase + "quarantine_do_sync",
              SyncBody({ItemJSON("a", "/1"), ItemJSON("b"), ItemJSON("a", "/2")}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Three entries make two rows: the name "a" occurs twice and its later entry, with path /2,
  // wins.
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_items"), 2);
  EXPECT_EQ(Stored("SELECT FilePath FROM quarantine_items WHERE ArchiveName = 'a'"), "/2");
  EXPECT_EQ(Stored("SELECT Timestamp FROM quarantine_items WHERE ArchiveName = 'a'"), "1700000000");
  // A sync neither journals nor signals (only the added push did).
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_events"), 1);
  EXPECT_EQ(Signals(), 1);

  ASSERT_EQ(Do(router_, "POST", kBase + "quarantine_do_sync", R"({"items":[]})").status, 200);
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_items"), 0);
  EXPECT_EQ(Stored("SELECT quarantine_json FROM quarantine WHERE id = 1"), R"({"items":[]})");
}

TEST_F(QuarantineTest, SyncBodiesThatDoNotParseAreKeptButChangeNoItem) {
  ASSERT_EQ(Do(router_, "POST", kBase + "quarantine_do_sync", SyncBody({ItemJSON("a")})).status, 200);
  // Covers a null document, text that is not JSON, an object in place of the list, and an empty
  // body. Each must replace the stored raw body, yet the item from the valid sync stays.
  for (const char* body : {"null", "not json", R"({"items":{}})", ""}) {
    auto r = Do(router_, "POST", kBase + "quarantine_do_sync", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["code"], "ParsingFailed");
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(json::parse(r.body)["debug"]["msg"].get<std::string>().rfind("unable to parse request body", 0), 0u);
    EXPECT_EQ(Stored("SELECT quarantine_json FROM quarantine WHERE id = 1"), body);
    EXPECT_EQ(testkit::RowCount(db_, "quarantine_items"), 1) << body;
  }
}

TEST_F(QuarantineTest, AddedWritesItemJournalAndOneSignal) {
  ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON("a")).status, 200);
  EXPECT_EQ(Signals(), 1);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["Id"], 1);
  EXPECT_EQ(ev[0]["Action"], "Added");
  EXPECT_EQ(ev[0]["Initiator"], "user");
  EXPECT_EQ(ev[0]["PlanName"], "plan");
  EXPECT_FALSE(ev[0].contains("Result"));  // empty texts are left out
  // The pushed item carries exactly 1700000000, so a larger value shows that the journal uses its
  // own time.
  EXPECT_GT(ev[0]["Timestamp"].get<std::int64_t>(), 1700000000);
  for (const char* body : {"", "[]", R"({"Timestamp":"x"})"}) {
    auto r = Do(router_, "POST", kBase + "event_quarantineinfo", body);
    EXPECT_EQ(r.status, 400) << body;
  }
  // The earlier call emptied the queue, so zero here means that the rejected bodies sent nothing.
  EXPECT_EQ(Signals(), 0);
}

TEST_F(QuarantineTest, ActionRespondJournalsAndRemovesOnlyOnExactRestoreOrDeleteOk) {
  for (const char* n : {"a", "b", "c", "d"})
    ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON(n)).status, 200);
  struct Case {
    std::string body;
    std::vector<std::string> remaining;
  };
  // The item count goes from 4 to 3, stays at 3 for the lower-case "restore" and for the result
  // "OK", then falls to 1 when c and d are deleted around a name that does not exist.
  const Case cases[] = {
      {R"({"Action":{"ArchiveNames":["a"],"Action":"Restore"},"Result":"Ok","CustomLocation":"/custom"})",
       {"b", "c", "d"}},
      {R"({"Action":{"ArchiveNames":["b"],"Action":"restore"},"Result":"Ok"})", {"b", "c", "d"}},
      {R"({"Action":{"ArchiveNames":["b"],"Action":"Delete"},"Result":"OK"})", {"b", "c", "d"}},
      {R"({"Action":{"ArchiveNames":["c","missing","d"],"Action":"Delete"},"Result":"Ok","Description":"done"})",
       {"b"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineactionrespond", c.body).status, 200) << c.body;
    EXPECT_EQ(testkit::RowCount(db_, "quarantine_items"), static_cast<long long>(c.remaining.size())) << c.body;
  }
  // The four added files took ids 1 to 4, so gt(4) leaves just the events of the action responses.
  auto ev = Events("?id=gt(4)");
  ASSERT_EQ(ev.size(), 5u);  // a, b, b, c, d: nothing for the missing name
  EXPECT_EQ(ev[0]["FilePath"], "/custom");
  EXPECT_EQ(ev[0]["Result"], "Ok");
  EXPECT_EQ(ev[1]["Action"], "restore");
  EXPECT_EQ(ev[4]["ArchiveName"], "d");
  EXPECT_EQ(ev[4]["Description"], "done");
  // Deleting a name without an item is no error, so the removal line appears for it beside the
  // read error.
  EXPECT_EQ(logs_.CountAll({"Removed from quarantine", "ArchiveName=missing"}), 1);
  EXPECT_EQ(logs_.CountAll({"postEventQuarantineActionRespond. Failed to get item", "ArchiveName=missing"}), 1);
  EXPECT_EQ(Stored("SELECT FilePath FROM quarantine_items WHERE ArchiveName = 'b'"), "/p");
}

// The database stays locked by another writer past the busy time-out: the action's names are
// each reported as failed, none half-done, and the push is still answered.
TEST_F(QuarantineTest, ActionRespondThatCannotLockTheDatabaseReportsEveryName) {
  for (const char* n : {"a", "b"})
    ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON(n)).status, 200);
  const long long journal = testkit::RowCount(db_, "quarantine_events");
  auto other = sqlx::DB::Open(db_);
  ASSERT_TRUE(other);
  // An immediate transaction takes SQLite's write lock at once, without needing a write first. It
  // stays held until the rollback below.
  auto tx = (*other)->Begin(sqlx::TxMode::kImmediate);
  ASSERT_TRUE(tx);
  const auto start = std::chrono::steady_clock::now();
  auto r = Do(router_, "POST", kBase + "event_quarantineactionrespond",
              R"({"Action":{"ArchiveNames":["a","missing","b"],"Action":"Delete"},"Result":"Ok"})");
  EXPECT_EQ(r.status, 200);
  // The action's busy time-out and the retention's after it, not one per name.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  // Rollback returns an error value, so false means success.
  ASSERT_FALSE(tx->Rollback());
  for (const char* n : {"a", "missing", "b"}) {
    const std::string name = std::string("ArchiveName=") + n;
    // Even "missing" reports the lock, not an absent item: the batch failed as a whole and its
    // error is applied to each name.
    EXPECT_EQ(logs_.CountAll({"postEventQuarantineActionRespond. Failed to get item", "database is locked", name}), 1);
    EXPECT_EQ(logs_.CountAll({"postEventQuarantineActionRespond. Failed to remove item", "database is locked", name}),
              1);
    EXPECT_EQ(logs_.CountAll({"Removed from quarantine", name}), 1);
  }
  // Logged once for the action, in addition to the lines per name.
  EXPECT_EQ(logs_.Count("postEventQuarantineActionRespond. Failed to store the outcome"), 1);
  // Both items and the earlier journal length are intact, so no name was partly processed.
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_items"), 2);
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_events"), journal);
}

TEST_F(QuarantineTest, EventListIdConditionOrderAndLimit) {
  // Creates events with ids 1 to 12, which the expected lists below refer to.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON("n" + std::to_string(i))).status, 200);
  }
  struct Case {
    std::string query;
    std::vector<int> ids;
  };
  // The id syntax is lenient: brackets are optional or may stay open, a bare number means
  // equality, and leading text as in x12 is skipped. Without digits, as in abc or ge, there is no
  // condition and the limit alone cuts the list. Text after the number is ignored, so the encoded
  // statement behind gt(1) has no effect. Only desc, in any letter case, reverses the order.
  const Case cases[] = {
      {"?id=gt(10)", {11, 12}},
      {"?id=10", {10}},
      {"?id=(10)", {10}},
      {"?id=ne5&limit=3", {1, 2, 3}},
      {"?id=le(3", {1, 2, 3}},
      {"?id=x12", {12}},
      {"?id=lt3", {1, 2}},
      {"?id=ge11", {11, 12}},
      {"?id=abc&limit=2", {1, 2}},
      {"?id=ge&limit=2", {1, 2}},
      {"?id=gt(9)&order=DESC", {12, 11, 10}},
      {"?id=gt(9)&order=Desc", {12, 11, 10}},
      {"?id=gt(9)&order=descending", {10, 11, 12}},
      {"?id=gt(1))%3BDROP TABLE quarantine_events%3B--&limit=1", {2}},
      // A raw ";" drops its pair: no condition, default limit.
      {"?id=gt(10);DROP TABLE quarantine_events", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"?limit=-1&id=gt(10)", {11, 12}},
  };
  for (const auto& c : cases) {
    auto ev = Events(c.query);
    std::vector<int> ids;
    for (const auto& e : ev) ids.push_back(e["Id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // A limit of 0 is valid and yields no rows, hence null, whereas an empty limit falls back to the
  // default.
  EXPECT_EQ(Do(router_, "GET", kList + "?limit=0").body, "null");
  EXPECT_EQ(Events("?limit=").size(), 12u);
  // The encoded semicolon reaches the limit text. Such a limit makes the query fail with 500, and
  // the count below shows the table unchanged.
  auto bad = Do(router_, "GET", kList + "?limit=1%3BDROP%20TABLE%20quarantine_events");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(json::parse(bad.body)["code"], "GetQuarantineEventListFailed");
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_events"), 12);
}

TEST_F(QuarantineTest, EmptyJournalIsNull) {
  auto r = Do(router_, "GET", kList);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
}

TEST_F(QuarantineTest, JournalKeepsTheNewest10001Rows) {
  {
    // Fills the journal directly, in one transaction, because that many pushes would be slow. The
    // connection closes at the end of the block, before the push.
    auto db = sqlx::DB::Open(db_);
    auto tx = (*db)->Begin(sqlx::TxMode::kImmediate);
    auto st = tx->Prepare(
        "INSERT INTO quarantine_events(ArchiveName, FilePath, FileName, ThreatName, Initiator, PlanName, Action, "
        "Result, "
        "Description) VALUES ('x', '', '', '', '', '', 'Added', '', '')");
    for (int i = 0; i < 10001; ++i) ASSERT_TRUE(st->Exec().ok());
    st->Close();
    ASSERT_FALSE(tx->Commit());
  }
  // This event is row 10002. Retention after the push drops the oldest, id 1, which leaves 10001
  // rows starting at id 2.
  ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON("last")).status, 200);
  EXPECT_EQ(testkit::RowCount(db_, "quarantine_events"), 10001);
  EXPECT_EQ(Stored("SELECT CAST(MIN(Id) AS TEXT) FROM quarantine_events"), "2");
  EXPECT_EQ(Events().size(), 10000u);  // the list's own default limit
}

TEST_F(QuarantineTest, AfterTheLoopPushesFailAndTheListStillWorks) {
  ASSERT_EQ(Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON("a")).status, 200);
  sync::Latch exit;
  // Closed beforehand so that Loop returns at once on the test's own thread.
  exit.Close();
  m_->Loop(exit);
  EXPECT_EQ(Do(router_, "POST", kBase + "quarantine_do_sync", SyncBody({})).status, 500);
  auto add = Do(router_, "POST", kBase + "event_quarantineinfo", ItemJSON("b"));
  EXPECT_EQ(add.status, 500);
  EXPECT_EQ(json::parse(add.body)["code"], "AddQuarantineItemFailed");
  // Still 200, because this route only logs storage errors.
  EXPECT_EQ(Do(router_, "POST", kBase + "event_quarantineactionrespond",
               R"({"Action":{"ArchiveNames":["a"],"Action":"Delete"},"Result":"Ok"})")
                .status,
            200);
  // Only the first added file is in the journal; neither the failed push nor the action response
  // wrote an event.
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace sentrel::quarantine
