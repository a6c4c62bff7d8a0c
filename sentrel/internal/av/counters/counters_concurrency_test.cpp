/*
 * Tests the counters module through its manager, using a fake clock, a scripted sender and
 * database files in a temporary directory. Some tests call poll() directly and then read the
 * stored rows or the HTTP answer; others run the loop on its own thread and wait for its effect
 * with Eventually(). Make() has to come before either, and a loop that was started has to be
 * joined before the fixture goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "sentrel/internal/av/counters/manager.h"
#include "sentrel/internal/av/scan/manager.h"
#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::counters {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Days are local days: every test here runs in a zone with daylight saving.
const bool kZone = [] {
  // Runs during static initialization, ahead of kNoon, which is defined further down in the same
  // source and so is built with the zone already set.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

// 2024-05-01 12:00:00 +02:00
const clock::Time kNoon = clock::InLocal(1714557600);

// Answers each request with whatever was scripted last, and fails until something is. The mutex is
// needed because the loop thread sends while the test thread changes the script or reads the call
// count.
class FakeSender : public Sender {
 public:
  Result<Response> Send(const std::string& method, const std::string& path, const std::string& body) override {
    std::lock_guard lk(mu_);
    ++calls_;
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(path, "/api/qrx/v1/state");
    EXPECT_EQ(body, "");
    // A scripted failure wins over a stored reply; State() and Reply() clear it, so scripting a
    // good answer also ends the outage.
    if (fail_) return fail_;
    return resp_;
  }
  void State(std::uint64_t start, std::uint64_t files, std::uint64_t urls) {
    std::lock_guard lk(mu_);
    fail_ = {};
    resp_ = {200,
             json{{"OASStatus", "on"}, {"startTime", start}, {"scannedOASFiles", files}, {"scannedUrls", urls}}.dump()};
  }
  void Reply(int status, std::string body) {
    std::lock_guard lk(mu_);
    fail_ = {};
    resp_ = {status, std::move(body)};
  }
  void Fail(std::string text) {
    std::lock_guard lk(mu_);
    fail_ = Err::New(std::move(text));
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  Response resp_;
  Err fail_ = Err::New("not scripted");
  int calls_ = 0;
};

// Keeps the date as text so that a comparison covers the stored UTC offset as well as the day.
struct Row {
  std::string date;
  std::uint64_t start, files, urls;
  bool operator==(const Row&) const = default;
};
// gtest finds this operator and uses it to print rows readably when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{" << r.date << " " << r.start << " " << r.files << " " << r.urls << "}";
}

// The scan module is built once per test and outlives Restart(), while the counters module can be
// rebuilt over the same files. dir_ is declared first and therefore destroyed last, after the
// members that use files in it.
class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clock::FakeClock>(kNoon);
    auto s = scan::Manager::NewManager(router_, 10000, dir_.File("monitoring-av.db"));
    ASSERT_TRUE(s.ok());
    scan_ = *s;
    quarantineAdded_ = std::make_shared<sync::Channel<std::uint64_t>>(1000);
  }
  void TearDown() override { StopLoop(); }

  void Make(bool dev = false) {
    Options o;
    o.dbPath = dir_.File("monitoring-av-counters.db");
    o.clock = clock_;
    // Each manager gets its own router, so requests made after Restart() reach the new manager and
    // not handlers of the old one.
    countersRouter_ = std::make_unique<http::Router>();
    auto m = Manager::NewManager(dev, *countersRouter_, sender_, scan_->Store(), scan_->ScanCompleted(),
                                 quarantineAdded_, o);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    m_ = *m;
  }
  void StartLoop() {
    exit_ = std::make_unique<sync::Latch>();
    // The thread shares ownership of the manager but holds only a raw pointer to the latch, so
    // exit_ must not be replaced before the join. Assigning to loop_ while it is still joinable
    // would end the process.
    loop_ = std::thread([m = m_, e = exit_.get()] { m->Loop(*e); });
  }
  void StopLoop() {
    // Lets TearDown() call this when no loop was started or the test has already stopped it.
    if (!loop_.joinable()) return;
    exit_->Close();
    loop_.join();
  }
  // A fresh module over the same files, as after a restart of the service.
  void Restart() {
    StopLoop();
    // The join has already released the loop's reference, so this drops the fixture's own one
    // before Make() opens the same file again.
    m_.reset();
    Make();
  }
  std::vector<Row> Rows() {
    // Reads through a separate connection, so the tests see what was written to the file and not
    // the collector's fields.
    auto db = sqlx::DB::Open(dir_.File("monitoring-av-counters.db"));
    auto rows = (*db)->Query(
        "SELECT CAST(Date AS TEXT), StartTime, ScannedFiles, ScannedUrls FROM protection_counters ORDER BY ID");
    std::vector<Row> out;
    while (rows->Next()) {
      Row r;
      EXPECT_FALSE(rows->Scan(r.date, r.start, r.files, r.urls));
      out.push_back(r);
    }
    return out;
  }
  json Counters() {
    auto r = testkit::Do(*countersRouter_, "GET", "/api/monitoring/v1/av_counters");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Waits until the loop has answered what the test asked of it.
  template <class F>
  bool Eventually(F f) {
    // Gives up after 2000 sleeps of 1 ms, at least two seconds in all; the last call after the
    // loop still catches a result that arrived during the final sleep.
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return f();
  }
  void PushReport(const std::string& id, std::uint64_t scanned, const std::string& finished) {
    json body = {
        {"taskId", id},       {"resultCode", "OK"}, {"startedTimestamp", finished}, {"finishedTimestamp", finished},
        {"scanned", scanned}, {"infected", 1}};
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(testkit::Do(router_, "PUT", scan::kReportPath, body.dump()).status, 200);
  }

  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  http::Router router_;  // the scan module's
  std::unique_ptr<http::Router> countersRouter_;
  std::shared_ptr<clock::FakeClock> clock_;
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::shared_ptr<scan::Manager> scan_;
  std::shared_ptr<sync::Channel<std::uint64_t>> quarantineAdded_;
  std::shared_ptr<Manager> m_;
  std::unique_ptr<sync::Latch> exit_;
  std::thread loop_;
};

TEST_F(CountersTest, DailyRowsFollowRunsAndLocalDays) {
  Make();
  const std::string may1 = "2024-05-01 00:00:00+02:00", may2 = "2024-05-02 00:00:00+02:00";
  sender_->State(1000, 50, 5);
  m_->poll();
  EXPECT_EQ(Rows(), (std::vector<Row>{{may1, 1000, 50, 5}}));
  sender_->State(1000, 70, 6);
  m_->poll();
  m_->poll();  // unchanged: nothing written
  EXPECT_EQ(Rows(), (std::vector<Row>{{may1, 1000, 70, 6}}));

  clock_->Advance(12h + 1s);  // past local midnight
  // The first total of the new day is stored as 90 - 70 = 20 files and 8 - 6 = 2 urls; the next
  // one rewrites that row as 95 - 70 = 25 and 9 - 6 = 3.
  sender_->State(1000, 90, 8);
  m_->poll();
  sender_->State(1000, 95, 9);
  m_->poll();
  EXPECT_EQ(Rows(), (std::vector<Row>{{may1, 1000, 70, 6}, {may2, 1000, 25, 3}}));

  // Another start time means another run whose counts began again, so its totals are stored whole
  // in a second row for the same day.
  sender_->State(2000, 3, 0);
  m_->poll();
  EXPECT_EQ(Rows().back(), (Row{may2, 2000, 3, 0}));
  // Only files enter these sums: 25 + 3 = 28 for today, and 70 more from May 1 make 98 for the
  // week.
  EXPECT_EQ(Counters()["scannedToday"], 28);
  EXPECT_EQ(Counters()["scannedLastWeek"], 98);

  // After a restart the same run is reloaded and keeps rewriting its row of the day.
  Restart();
  sender_->State(2000, 9, 1);
  m_->poll();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back(), (Row{may2, 2000, 9, 1}));
}

TEST_F(CountersTest, RestartOnALaterDaySubtractsTheEarlierDays) {
  Make();
  sender_->State(1000, 50, 5);
  m_->poll();
  clock_->Advance(24h);
  sender_->State(1000, 80, 7);
  m_->poll();  // May 2: 30/2
  Restart();
  // The earlier days' share has to come from the stored May 1 row; without it the row would hold
  // 100 and 9.
  sender_->State(1000, 100, 9);
  m_->poll();  // reloaded: previous days 50/5, so today 50/4
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (Row{"2024-05-02 00:00:00+02:00", 1000, 50, 4}));
}

TEST_F(CountersTest, ACountThatWentDownOnANewDayIsKeptWithAWarning) {
  Make();
  sender_->State(1000, 50, 5);
  m_->poll();
  clock_->Advance(24h);
  sender_->State(1000, 40, 6);
  m_->poll();
  // The two counts are handled separately: files fell from 50 to 40, so 40 is kept whole, while
  // urls give 6 - 5 = 1.
  EXPECT_EQ(Rows().back(), (Row{"2024-05-02 00:00:00+02:00", 1000, 40, 1}));
  EXPECT_EQ(logs_.CountAll({"total value is less than previous", "kind=ScannedOASFiles"}), 1);
}

TEST_F(CountersTest, DaylightSavingChangeKeepsTheLocalMidnightText) {
  clock_->Set(clock::InLocal(1711800000));  // 2024-03-30 13:00 +01:00, the day before the change
  Make();
  sender_->State(1, 10, 0);
  m_->poll();
  clock_->Advance(24h);  // 2024-03-31 14:00 +02:00
  sender_->State(1, 15, 0);
  m_->poll();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].date, "2024-03-30 00:00:00+01:00");
  // Clocks moved forward at 02:00, so this day's midnight still carries +01:00 although the poll
  // ran at +02:00. The offset must be that of midnight, not of the current time.
  EXPECT_EQ(rows[1].date, "2024-03-31 00:00:00+01:00");
  EXPECT_EQ(Counters()["scannedToday"], 5);
}

TEST_F(CountersTest, FailedPollsLogOnceAndLeaveTheCountsAlone) {
  Make();
  sender_->Fail("connection refused");
  for (int i = 0; i < 5; ++i) {
    m_->poll();
    clock_->Advance(10s);
  }
  sender_->State(1000, 50, 5);
  m_->poll();
  // A second good poll shows that the recovery message is not repeated and that an unchanged state
  // adds no row.
  m_->poll();
  EXPECT_EQ(logs_.CountAll(
                {"AVCounters. Failed to get poll /qrx counters", "erorr=\"failed GET counters: connection refused\""}),
            1);
  EXPECT_EQ(logs_.Count("AVCounters. Poll /qrx counters is back to normal"), 1);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"2024-05-01 00:00:00+02:00", 1000, 50, 5}}));
}

// A failed poll between two good ones of the same run changes nothing the next one counts,
// on this day or the next.
TEST_F(CountersTest, AFailedPollInARunCountsNothingTwice) {
  Make();
  sender_->State(1000, 50, 5);
  m_->poll();
  sender_->Fail("connection refused");
  clock_->Advance(10s);
  m_->poll();
  sender_->State(1000, 70, 6);
  clock_->Advance(10s);
  m_->poll();
  EXPECT_EQ(Counters()["scannedToday"], 70);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"2024-05-01 00:00:00+02:00", 1000, 70, 6}}));
  clock_->Advance(24h);
  // The failed poll must not open the new day. The good one after it does, with 90 - 70 = 20 for
  // today and 70 + 20 = 90 for the week.
  sender_->Fail("connection refused");
  m_->poll();
  sender_->State(1000, 90, 8);
  m_->poll();
  EXPECT_EQ(Counters()["scannedToday"], 20);
  EXPECT_EQ(Counters()["scannedLastWeek"], 90);
}

TEST_F(CountersTest, StateReplies) {
  Make();
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // Unknown fields are ignored and a null body is accepted, but a number given as a string is not.
  // A status other than 200 is an error even within 2xx, and its text mentions the body only when
  // there is one.
  const Case cases[] = {
      {200, R"({"startTime":1,"scannedOASFiles":2,"scannedUrls":3,"extra":true})", ""},
      {200, "null", ""},
      {200, R"({"startTime":"1"})", "failed to parse GET counters: "},
      {200, "", "failed to parse GET counters: "},
      {204, "", "unexpected response code: 204"},
      {202, "busy", "unexpected response code: 202. body: busy"},
  };
  for (const auto& c : cases) {
    sender_->Reply(c.status, c.body);
    auto s = m_->getOasState();
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.body;
    } else {
      ASSERT_FALSE(s.ok()) << c.body;
      // rfind from position 0 is a prefix test, since the parser's own wording follows the colon.
      EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << s.error().Text();
    }
  }
  sender_->Reply(200, R"({"startTime":1,"scannedOASFiles":2,"scannedUrls":3})");
  auto s = m_->getOasState();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ScannedOASFiles, 2u);
}

TEST_F(CountersTest, DevelopmentModeNeverAsksTheAgent) {
  Make(true);
  m_->poll();
  m_->poll();
  EXPECT_EQ(sender_->Calls(), 0);
  // Polling still feeds the collector a state of zeros; the second one equals the first, so a
  // single row remains.
  EXPECT_EQ(Rows(), (std::vector<Row>{{"2024-05-01 00:00:00+02:00", 0, 0, 0}}));
}

TEST_F(CountersTest, LoopPollsOnTicksAndCountsQuarantineAdditionsAcrossRestarts) {
  Make();
  StartLoop();
  sender_->State(1000, 50, 5);
  EXPECT_EQ(Counters(), json::parse(R"({"scannedLastWeek":0,"scannedToday":0,"totalPreventedThreads":0})"));
  EXPECT_EQ(sender_->Calls(), 0);  // no poll at start
  clock_->Advance(10s);
  // The poll happens on the loop's thread, so its result is awaited instead of being read right
  // after the clock moves.
  ASSERT_TRUE(Eventually([&] { return Counters()["scannedToday"] == 50; }));
  // Comparing the dumped text works because nlohmann's default object type keeps its keys sorted.
  EXPECT_EQ(Counters().dump(), R"({"scannedLastWeek":50,"scannedToday":50,"totalPreventedThreads":0})");
  quarantineAdded_->Send(1);
  quarantineAdded_->Send(1);
  ASSERT_TRUE(Eventually([&] { return Counters()["totalPreventedThreads"] == 2; }));
  Restart();
  // No loop runs after Restart() and both additions were already received, so the 2 must come from
  // storage.
  EXPECT_EQ(Counters()["totalPreventedThreads"], 2);
}

TEST_F(CountersTest, ScanSumsFromStoredReportsAndNewReports) {
  PushReport("a", 10, "2024-05-01 08:00:00+02:00");
  PushReport("b", 5, "2024-05-01 09:00:00+02:00");
  PushReport("six", 100, "2024-04-25 08:00:00+02:00");     // within 6 x 24 h before midnight
  PushReport("seven", 1000, "2024-04-24 08:00:00+02:00");  // one day beyond
  // Empties the channel, because these reports are already in the store that the sums are built
  // from; the loop would otherwise count them a second time.
  while (scan_->ScanCompleted()->TryRecv()) {
  }
  Make();
  // Today is 10 + 5. The week reaches back to 2024-04-25 00:00 local time, which adds 100 and
  // leaves out 1000.
  EXPECT_EQ(Counters()["scannedToday"], 15);
  EXPECT_EQ(Counters()["scannedLastWeek"], 115);
  StartLoop();
  PushReport("c", 7, "2024-05-01 10:00:00+02:00");
  ASSERT_TRUE(Eventually([&] { return Counters()["scannedToday"] == 22; }));
  EXPECT_EQ(Counters()["scannedLastWeek"], 122);
}

// Day and week sums take instants, whatever zone or layout a timestamp was written in. The
// service runs in +02:00; its midnight is 2024-04-30T22:00:00Z.
TEST_F(CountersTest, SumsHoldAcrossZonesAndLayouts) {
  PushReport("utc-today", 1, "2024-04-30T23:30:00Z");              // 01:30 here: today
  PushReport("plus5-yesterday", 10, "2024-05-01 01:00:00+05:00");  // 22:00 yesterday here
  PushReport("unix-today", 100, "1714536000");                     // a number: never in a window
  PushReport("local-today", 1000, "2024-05-01 00:00:00+02:00");    // midnight itself
  PushReport("utc-week", 10000, "2024-04-25T08:00:00Z");           // within 6 x 24 h
  PushReport("plus5-old", 100000, "2024-04-25 02:00:00+05:00");    // 2024-04-24T21:00Z: beyond
  while (scan_->ScanCompleted()->TryRecv()) {
  }
  Make();
  // An on-access row stored in UTC for this local day, and one of the day before.
  {
    auto db = sqlx::DB::Open(dir_.File("monitoring-av-counters.db"));
    ASSERT_TRUE(db);
    // The first row lies exactly on local midnight and counts for today; the second is one minute
    // earlier and counts only for the week. Both are added after Make(), so the answer has to
    // reflect rows written behind the manager's back.
    ASSERT_FALSE((*db)
                     ->Exec("INSERT INTO protection_counters(Date, StartTime, ScannedFiles, ScannedUrls) VALUES "
                            "('2024-04-30 22:00:00+00:00', 7, 3, 0), ('2024-04-30 21:59:00+00:00', 7, 40, 0)")
                     .error());
  }
  // The reports use different powers of ten, so a wrong sum shows which one was miscounted; 100
  // and 100000 must be missing from both.
  EXPECT_EQ(Counters()["scannedToday"], 1 + 1000 + 3);
  EXPECT_EQ(Counters()["scannedLastWeek"], 1 + 10 + 1000 + 10000 + 3 + 40);
}

TEST_F(CountersTest, HourlyTimerRebuildsTheSumsOnTheLoopOnceANewDayBegins) {
  Make();
  StartLoop();
  clock_->Advance(11h);  // 23:00: a whole hour of the same day, nothing rebuilt
  PushReport("late", 7, "2024-05-01 23:30:00+02:00");
  ASSERT_TRUE(Eventually([&] { return Counters()["scannedToday"] == 7; }));
  clock_->Advance(1h);  // midnight: the day's sums are rebuilt without yesterday's report
  ASSERT_TRUE(Eventually([&] { return Counters()["scannedToday"] == 0; }));
  // The week's window moves on by a day but still covers May 1, so the report stays in this sum.
  EXPECT_EQ(Counters()["scannedLastWeek"], 7);
  // A refresh at 23:00 as well would raise this number, so it also checks that an hour within the
  // same day rebuilds nothing.
  EXPECT_EQ(logs_.Count("AVCounters. Refreshing counters..."), 2);
}

TEST_F(CountersTest, RequestsAfterTheLoopEndedAnswer500) {
  Make();
  StartLoop();
  StopLoop();
  // Calls the route directly because Counters() expects status 200. With the loop gone the request
  // has to fail instead of waiting for an answer.
  auto r = testkit::Do(*countersRouter_, "GET", "/api/monitoring/v1/av_counters");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["code"], "GetTotalScannedFailed");
  EXPECT_EQ(logs_.Count("AVCounters. Finished loop"), 1);
}

TEST(ClockHours, UntilNextHour) {
  // A time exactly on the hour gives zero, not a full hour.
  EXPECT_EQ(clock::UntilNextHour(clock::Time::Unix(3600 * 10)), 0ns);
  EXPECT_EQ(clock::UntilNextHour(clock::Time::Unix(3600 * 10 + 1)), 3599s);
  EXPECT_EQ(clock::UntilNextHour(clock::Time::Unix(3600 * 10 + 1800)), 1800s);
  // The second argument is in nanoseconds, so half a second remains of the last second.
  EXPECT_EQ(clock::UntilNextHour(clock::Time::Unix(3600 * 10 + 3599, 500000000)), 500ms);
}

}  // namespace
}  // namespace sentrel::counters
