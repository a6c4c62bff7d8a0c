// The data modules through the sentrel program against the fake agent: tables and indexes of
// the four files, the push and list routes of scan reports, threats and quarantine, the
// protection counters' poll, injection attempts, and a kill -9 during concurrent pushes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "sentrel/cmd/sentrel/app.h"
#include "sentrel/httpx/httpx.h"
#include "sentrel/internal/av/counters/manager.h"
#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/testkit/testkit.h"
#include "sentrel/tests/harness/agent_service.h"
#include "testpeers/agent/fake_agent.h"

namespace sentrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testpeers::agent::FakeAgent;
using testpeers::agent::Rule;
using namespace std::chrono_literals;

using harness::AnnouncedPort;
using harness::Http;
using harness::Reply;
using harness::Slurp;

// sentrel as a child process in a working folder of its own, in the zone the counters' days
// are checked in.
class Service : public harness::AgentService {
 public:
  // The child gets the same time zone that DataE2E::SetUp gives the test process, so both sides
  // agree on where a local day begins.
  Service(const FakeAgent& agent, const std::string& dir, std::vector<std::string> args = {})
      : AgentService(SENTREL_BIN, agent, dir, {"TZ=Europe/Berlin"}, std::move(args)) {}
};

// A read-only view of one database file, for checking what the service has stored, also while the
// service still runs. It owns its connection and closes it on destruction.
class Db {
 public:
  explicit Db(const std::string& path) {
    // Without the create flag a missing file fails the open, so a wrong path cannot pass as an
    // empty database.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
    // The service may hold a lock at this moment; a query then waits up to 5 s instead of failing
    // at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  // Every row as texts joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    // After a failed prepare st is null: the failure is recorded above, the loop is skipped and
    // the result is empty.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        // SQL NULL is spelled out, since a null pointer cannot be appended to a string. A row (7,
        // NULL) reads as "7|NULL".
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  // The name is pasted into the statement, so pass fixed table names. If the table is gone, Rows
  // returns nothing and at(0) throws, so a dropped table does not pass for an empty one.
  long long Count(const std::string& table) { return std::stoll(Rows("SELECT COUNT(*) FROM " + table).at(0)); }

 private:
  sqlite3* db_ = nullptr;
};

// Holds one fake agent and one folder for the whole test, while the service in them may be started
// several times. A later Start finds the databases the earlier process left, which is what the
// restart tests rely on.
class DataE2E : public ::testing::Test {
 protected:
  // The counters test works out local midnight in this process and compares it with a date the
  // child stored, so the zone must be set here as well; tzset makes the C library take it up.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    agent_.SetQrxState(R"({"OASStatus":"on","startTime":1000,"scannedOASFiles":50,"scannedUrls":5})");
  }
  // May be called again once the previous process was stopped or killed. The assertion inside ends
  // just this helper, not the calling test.
  void Start(std::vector<std::string> args = {}) {
    ++starts_;
    svc_ = std::make_unique<Service>(agent_, dir_.path(), std::move(args));
    // The agent keeps the announcements of earlier starts, and the port can differ at each start,
    // so the second start must wait for the second announcement.
    port_ = AnnouncedPort(agent_, starts_);
    ASSERT_NE(port_, 0) << svc_->Logs();
    token_ = agent_.MintRole("admin");
  }
  // Uses the port and token of the latest Start, so it works only after one.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http_.Call(port_, method, target, body, token_);
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // Members are destroyed in reverse order: the service goes before the folder it works in and the
  // agent it talks to. Keep agent_ and dir_ above svc_.
  FakeAgent agent_;
  testkit::TempDir dir_{"sentrel-data-e2e"};
  std::unique_ptr<Service> svc_;
  // Counted from 1 by the time it reaches AnnouncedPort, which takes the ordinal of the
  // announcement.
  size_t starts_ = 0;
  int port_ = 0;
  std::string token_;
  Http http_;
};

const std::string kScan = "/api/monitoring/v1/playbook/call/event_ods_report";
const std::string kThreat = "/api/monitoring/v1/playbook/call/event_threatinfo";
// A prefix: the tests append the name of the push route to it.
const std::string kQ = "/api/monitoring/v1/playbook/call/";
const std::string kEvents = "/api/monitoring/v1/quarantine_event_list";

// `extra` is spliced in just before the closing brace, so it must bring its own leading comma, as
// in ,"infected":9. The timestamps are the same for all reports.
std::string Report(const std::string& id, const std::string& extra = "") {
  return R"({"taskId":")" + id +
         R"(","resultCode":"OK","startedTimestamp":"2024-05-01 10:00:00","finishedTimestamp":"2024-05-01 10:05:00")" +
         extra + "}";
}

// Compares the schema a first start creates in an empty folder, column by column and in order, so
// an added, moved or retyped column fails here.
TEST_F(DataE2E, TablesAndIndexesOfTheFourFiles) {
  Start();
  struct Table {
    std::string file, table;
    std::vector<std::string> columns;  // name|type|notnull|pk
  };
  // The last two parts of an entry are the NOT NULL flag and the place in the primary key, 0 for
  // none: "FileName|TEXT|1|0" is a required column outside the key.
  const Table tables[] = {
      {"monitoring-av.db",
       "scan_reports",
       {"TaskID|TEXT|0|1", "ScanResult|TEXT|0|0", "Error|TEXT|0|0", "ResultCode|TEXT|1|0", "CanceledByUser|BOOLEAN|0|0",
        "StartedTimestamp|DATETIME|0|0", "FinishedTimestamp|DATETIME|0|0", "ScanType|TEXT|0|0",
        "ActionOnDetection|TEXT|0|0", "Infected|BIGINT|0|0", "Scanned|BIGINT|0|0"}},
      {"monitoring-threats.db",
       "threat_items",
       {"AlertID|TEXT|0|1", "ActivityID|TEXT|0|0", "ActionTaken|TEXT|0|0", "FileHashMD5|TEXT|0|0",
        "FileHashSHA1|TEXT|0|0", "FileHashSHA256|TEXT|0|0", "FileName|TEXT|1|0", "FilePath|TEXT|1|0", "PlanID|TEXT|0|0",
        "PlanName|TEXT|0|0", "ResourceID|TEXT|0|0", "ResourceName|TEXT|0|0", "ThreatName|TEXT|0|0",
        "AddedTimestamp|DATETIME|0|0"}},
      {"monitoring-av-counters.db",
       "protection_counters",
       {"ID|INTEGER|0|1", "Date|DATE|0|0", "StartTime|INT|0|0", "ScannedFiles|INT|0|0", "ScannedUrls|INT|0|0"}},
      {"monitoring-av-counters.db",
       "permanent_counters",
       {"CounterName|STRING|0|1", "CounterValue|BIGINT|0|0", "LastUpdated|DATETIME|0|0"}},
      {"monitoring.db", "quarantine", {"id|INTEGER|0|1", "quarantine_json|TEXT|0|0", "timestamp|DATETIME|0|0"}},
      {"monitoring.db",
       "quarantine_items",
       {"ArchiveName|TEXT|1|1", "FilePath|TEXT|1|0", "FileName|TEXT|1|0", "Timestamp|TEXT|1|0", "Initiator|TEXT|1|0",
        "FileHash|TEXT|1|0", "FileHashType|TEXT|1|0", "ThreatName|TEXT|1|0", "FileHashMD5|TEXT|1|0",
        "FileHashSHA1|TEXT|1|0", "FileHashSHA256|TEXT|1|0", "PlanName|TEXT|1|0", "SyncTimestamp|DATETIME|0|0"}},
      {"monitoring.db",
       "quarantine_events",
       {"Id|INTEGER|0|1", "Timestamp|DATETIME|0|0", "ArchiveName|TEXT|1|0", "FilePath|TEXT|1|0", "FileName|TEXT|1|0",
        "ThreatName|TEXT|1|0", "Initiator|TEXT|1|0", "PlanName|TEXT|1|0", "Action|TEXT|1|0", "Result|TEXT|1|0",
        "Description|TEXT|1|0"}},
  };
  for (const auto& t : tables) {
    ASSERT_TRUE(fs::exists(File(t.file))) << t.file;
    Db db(File(t.file));
    // notnull is quoted because it is also an SQLite keyword.
    EXPECT_EQ(db.Rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + t.table + "')"), t.columns)
        << t.table;
  }
  Db threats(File("monitoring-threats.db"));
  // Origin 'c' keeps to indexes made by CREATE INDEX; the one SQLite builds by itself for the text
  // primary key stays out.
  EXPECT_EQ(threats.Rows("SELECT name FROM pragma_index_list('threat_items') WHERE origin = 'c'"),
            std::vector<std::string>{"idx_path_id"});
  EXPECT_EQ(threats.Rows("SELECT name FROM pragma_index_info('idx_path_id')"),
            (std::vector<std::string>{"AlertID", "FileName", "FilePath"}));
  Db q(File("monitoring.db"));
  EXPECT_EQ(q.Rows("SELECT dflt_value FROM pragma_table_info('quarantine_events') WHERE name = 'Timestamp'"),
            std::vector<std::string>{"CURRENT_TIMESTAMP"});
  Db c(File("monitoring-av-counters.db"));
  // The row exists with the value 0 before a single threat was pushed.
  EXPECT_EQ(c.Rows("SELECT CounterName, CounterValue FROM permanent_counters"),
            std::vector<std::string>{"quarantine|0"});
  EXPECT_EQ(svc_->Stop(), 0);
}

// One round trip per module through the program; the modules' own tests hold their cases
// (limits, validation, refused values, cascades, filters).
TEST_F(DataE2E, ScanReportsThreatsAndQuarantineThroughTheService) {
  Start({"-scanRetention=3"});
  // Scan reports, with the retention given on the command line.
  const std::string inner =
      R"({\"Infected\":2,\"TotalScanned\":50,\"ODSScanType\":\"Quick\",\"ActionOnDetection\":\"Quarantine\"})";
  // The scan result is JSON held in a string, hence the escaped quotes. It says 2 infected while
  // the outer field says 9; the list below must show 2.
  ASSERT_EQ(Call("PUT", kScan, Report("t0", R"(,"scanResult":")" + inner + R"(","infected":9)")).status, 200);
  // An empty limit is accepted as if none were given.
  auto list = json::parse(Call("GET", kScan + "?limit=").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["infected"], 2);
  EXPECT_EQ(list[0]["scanned"], 50);
  EXPECT_EQ(list[0]["scanType"], "Quick");
  // Pushed as "2024-05-01 10:05:00" and returned as the same hour in UTC: no shift by the Berlin
  // offset.
  EXPECT_EQ(list[0]["finishedTimestamp"], "2024-05-01T10:05:00Z");
  // With t0 this makes six reports, of which a retention of 3 leaves three. Their timestamps are
  // equal, so those cannot be what puts t5 first.
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Call("PUT", kScan, Report("t" + std::to_string(i))).status, 200);
  list = json::parse(Call("GET", kScan + "?limit=-1").body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["taskId"], "t5");

  // Threats.
  for (const char* id : {"A", "B", "C"}) {
    // A, B and C differ in the alert id but share the file name and path; D, pushed next, has
    // another path.
    ASSERT_EQ(Call("PUT", kThreat, std::string(R"({"alertId":")") + id + R"(","FileName":"f","FilePath":"/x"})").status,
              200);
  }
  ASSERT_EQ(Call("PUT", kThreat, R"({"alertId":"D","FileName":"f","FilePath":"/y"})").status, 200);
  // Deleting A is expected to take B and C along, as they name the same file, so one of four
  // threats is left.
  EXPECT_EQ(Call("DELETE", kThreat + "/A").status, 200);
  auto threats = json::parse(Call("GET", "/api/monitoring/v1/threat_list?limit=").body);
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats[0]["alertId"], "D");
  EXPECT_EQ(Call("GET", "/api/monitoring/v1/threat_list/count").body, R"({"count":1})");

  // Quarantine.
  const std::string item =
      R"({"ArchiveName":"arc1","FilePath":"/p","FileName":"f","Initiator":"u","PlanName":"p","ThreatName":"T","Timestamp":5})";
  // The sync route wraps each item in payload.Payload, while the single push on the next line
  // takes the item bare.
  ASSERT_EQ(Call("POST", kQ + "quarantine_do_sync", R"({"items":[{"payload":{"Payload":)" + item + "}}]}").status, 200);
  ASSERT_EQ(Call("POST", kQ + "event_quarantineinfo", R"({"ArchiveName":"arc2","FilePath":"/q"})").status, 200);
  ASSERT_EQ(Call("POST", kQ + "event_quarantineactionrespond",
                 R"({"Action":{"ArchiveNames":["arc1"],"Action":"Delete"},"Result":"Ok"})")
                .status,
            200);
  auto ev = json::parse(Call("GET", kEvents + "?id=gt(0)&order=DESC").body);
  // Two events from three requests: the sync adds arc1 without an event, the push of arc2 gives
  // number 1 and the delete of arc1 number 2. Descending order puts the delete first.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["Id"], 2);
  EXPECT_EQ(ev[0]["Action"], "Delete");
  EXPECT_EQ(ev[1]["Action"], "Added");
  Db q(File("monitoring.db"));
  EXPECT_EQ(q.Rows("SELECT ArchiveName FROM quarantine_items"), std::vector<std::string>{"arc2"});
  EXPECT_EQ(svc_->Stop(), 0);
}

// A quarantine action over many items: done in a few seconds at a cost per name that does not
// grow with their number, and the patch-management and vulnerability requests on the same
// database that come meanwhile are served, never refused for a locked database.
TEST_F(DataE2E, LargeQuarantineDeleteLocksNoOtherRequestOut) {
  using Clock = std::chrono::steady_clock;
  // The steps are: fill the table, time a small delete alone, then time the large one while a
  // second thread keeps sending requests.
  Start();
  auto names = [](int from, int n) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; ++i) v.push_back("arc-" + std::to_string(i));
    return v;
  };
  // Sends the whole list in one request.
  auto sync = [&](const std::vector<std::string>& list) {
    std::string body = R"({"items":[)";
    for (std::size_t i = 0; i < list.size(); ++i) {
      body += std::string(i ? "," : "") + R"({"payload":{"Payload":{"ArchiveName":")" + list[i] +
              R"(","FilePath":"/q/)" + list[i] +
              R"(","FileName":"f","Initiator":"u","PlanName":"p","ThreatName":"T"}}})";
    }
    return Call("POST", kQ + "quarantine_do_sync", body + "]}");
  };
  // The clock starts after the body is built, so the time covers the request alone. EXPECT is used
  // because ASSERT cannot return from a lambda that yields a value.
  auto remove = [&](const std::vector<std::string>& list) {
    std::string body = R"({"Action":{"Action":"Delete","ArchiveNames":[)";
    for (std::size_t i = 0; i < list.size(); ++i) body += std::string(i ? "," : "") + "\"" + list[i] + "\"";
    const auto start = Clock::now();
    auto r = Call("POST", kQ + "event_quarantineactionrespond", body + R"(]},"Result":"Ok"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Clock::now() - start;
  };
  // A small delete first, for the cost per name; the names of the large one all exist, and a
  // tenth of them more that do not.
  constexpr int kSmall = 2000, kLarge = 20000;
  // Creates arc-0 to arc-21999.
  ASSERT_EQ(sync(names(0, kSmall + kLarge)).status, 200);
  // Takes arc-0 to arc-1999 and runs before the other thread exists, so the reference cost is free
  // of competing requests.
  const auto small = remove(names(0, kSmall));

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> refused;
  // Even rounds write and odd rounds read, so both kinds meet the running delete. The thread has
  // an HTTP client of its own; port_ and token_ are not changed while it runs.
  std::thread others([&] {
    Http h;
    for (int i = 0; !stop; ++i) {
      Reply r = i % 2 ? h.Call(port_, "GET", "/api/monitoring/v1/pm_updates/updates", "", token_)
                      : h.Call(port_, "POST", kQ + "event_pm_availableupdates?type=Microsoft",
                               R"({"Items":[{"Type":"Microsoft","Guid":"g)" + std::to_string(i) + R"("}]})", token_);
      if (r.status == 200) {
        ++served;
      } else {
        // The vector needs the lock, the two atomics do not.
        std::lock_guard lk(mu);
        refused.push_back(std::to_string(r.status) + " " + r.body);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // arc-2000 to arc-21999 exist; the next line adds arc-22000 to arc-23999, which do not. That
  // makes 22000 names in one request.
  std::vector<std::string> large = names(kSmall, kLarge);
  for (const auto& n : names(kSmall + kLarge, kLarge / 10)) large.push_back(n);
  const auto took = remove(large);
  stop = true;
  // Must come before `refused` is read below, which happens without the lock.
  others.join();

  const double perSmall = std::chrono::duration<double>(small).count() / kSmall;
  const double perLarge = std::chrono::duration<double>(took).count() / large.size();
  std::printf("[ figures  ] quarantine delete: %d names %.1f us each, %zu names %.1f us each; %d requests served\n",
              kSmall, perSmall * 1e6, large.size(), perLarge * 1e6, served.load());
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first: " << refused.front();
  // Without this an idle thread would also leave `refused` empty and prove nothing.
  EXPECT_GT(served, 0);
  EXPECT_LT(took, 10s);
  // The fixed 20 us absorbs noise when the small figure is tiny: at 10 us per name for the small
  // delete the large one may take up to 50 us.
  EXPECT_LT(perLarge, 3 * perSmall + 20e-6) << "the cost per name grows with the count";
  Db q(File("monitoring.db"));
  EXPECT_EQ(q.Count("quarantine_items"), 0);
  // Each existing name journaled once, the journal then cut to its retention.
  EXPECT_EQ(q.Rows("SELECT COUNT(*), MIN(ArchiveName), MAX(Action) FROM quarantine_events"),
            std::vector<std::string>{"10001|arc-11999|Delete"});
  EXPECT_EQ(svc_->Stop(), 0);
}

// One folder goes through three starts: the first creates rows and migrations, the second must
// find them unchanged, the third must refuse a database with a foreign migration.
TEST_F(DataE2E, VulnerabilityAndPatchManagementAcrossRestarts) {
  Start();
  const std::string va = "/api/monitoring/v1/playbook/call/event_vulnerabilities";
  ASSERT_EQ(
      Call("POST", va, R"({"Items":[{"ProductName":"P","Vendor":"V","CVEList":["CVE-1"],"CVSS_Score":[7.5]}]})").status,
      200);
  ASSERT_EQ(Call("POST", kQ + "event_pm_availableupdates?type=Microsoft",
                 R"({"Items":[{"Type":"Microsoft","Guid":"g","CVEList":[{"Id":"CVE-1"}]}]})")
                .status,
            200);
  EXPECT_EQ(svc_->Stop(), 0);
  {
    // The block closes this connection before the service starts again.
    Db db(File("monitoring.db"));
    EXPECT_EQ(db.Rows("SELECT id FROM migrations_vulnerability ORDER BY id"),
              (std::vector<std::string>{"0001_initial", "0002_initial"}));
    // SQLite reports a default as SQL text, so the quotes belong to the value.
    EXPECT_EQ(db.Rows("SELECT dflt_value FROM pragma_table_info('vulnerability_report') WHERE name = 'type'"),
              std::vector<std::string>{"'full'"});
  }
  // A second start applies nothing and keeps every row.
  Start();
  EXPECT_EQ(Call("GET", "/api/monitoring/v1/vulnerability_report").status, 200);
  EXPECT_EQ(json::parse(Call("GET", "/api/monitoring/v1/pm_updates/updates").body).size(), 1u);
  EXPECT_EQ(svc_->Stop(), 0);
  // Still 2: the second start recorded no migration a second time.
  EXPECT_EQ(Db(File("monitoring.db")).Count("migrations_vulnerability"), 2);

  // A migration this build does not know stops the start.
  {
    // Opened directly, since Db cannot write. The service is stopped, so nothing else uses the
    // file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File("monitoring.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO migrations_vulnerability VALUES ('0003_x', '2024-01-01 00:00:00')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Not through Start, which would wait for an announcement that a refused start does not make.
  Service failing(agent_, dir_.path());
  EXPECT_EQ(failing.Wait(), 1);
  EXPECT_NE(failing.Logs().find("Unable to create migration plan because of 0003_x: unknown migration in database"),
            std::string::npos)
      << failing.Logs();
}

// Sends SQL fragments through ids, filters, orders and limits, and compares the row and schema
// counts from before and after.
TEST_F(DataE2E, InjectionAttemptsChangeNoTableOrRow) {
  Start();
  ASSERT_EQ(Call("POST", kQ + "event_quarantineinfo", R"({"ArchiveName":"a"})").status, 200);
  ASSERT_EQ(Call("POST", kQ + "event_quarantineinfo", R"({"ArchiveName":"b"})").status, 200);
  ASSERT_EQ(Call("PUT", kThreat, R"({"alertId":"x","FileName":"f","FilePath":"/p"})").status, 200);
  ASSERT_EQ(Call("PUT", kScan, Report("s")).status, 200);
  // Opens fresh connections at each call and closes them on return. "tables" counts all entries of
  // sqlite_master in two files, so a lost index shows up as well.
  auto counts = [&] {
    std::map<std::string, long long> c;
    Db q(File("monitoring.db")), t(File("monitoring-threats.db")), s(File("monitoring-av.db"));
    for (const char* n : {"quarantine", "quarantine_items", "quarantine_events"}) c[n] = q.Count(n);
    c["threat_items"] = t.Count("threat_items");
    c["scan_reports"] = s.Count("scan_reports");
    c["tables"] = std::stoll(q.Rows("SELECT COUNT(*) FROM sqlite_master").at(0)) +
                  std::stoll(t.Rows("SELECT COUNT(*) FROM sqlite_master").at(0));
    return c;
  };
  const auto before = counts();
  struct Probe {
    std::string method, target;
    int status;
    std::size_t rows;  // for the event list
  };
  // Two events exist. With the pair dropped no filter applies and both come back; escaped, gt(1)
  // still filters and leaves number 2. A bad limit gives 500 on the event list but 400 on the
  // threat and scan lists.
  const Probe probes[] = {
      // A raw ";" drops its query pair; escaped, the text reaches the handler.
      {"GET", kEvents + "?id=gt(1));DROP%20TABLE%20quarantine_events;--", 200, 2},
      {"GET", kEvents + "?id=gt(1))%3BDROP%20TABLE%20quarantine_events%3B--", 200, 1},
      {"GET", kEvents + "?order=desc;DROP%20TABLE%20quarantine_events", 200, 2},
      {"GET", kEvents + "?order=desc%3BDROP%20TABLE%20quarantine_events", 200, 2},
      {"GET", kEvents + "?limit=1;DROP%20TABLE%20quarantine_events", 200, 2},
      {"GET", kEvents + "?limit=1%3BDROP%20TABLE%20quarantine_events", 500, 0},
      {"DELETE", kThreat + "/x'%20OR%201=1--", 200, 0},
      {"GET", "/api/monitoring/v1/threat_list?limit=1%3BDROP%20TABLE%20threat_items", 400, 0},
      {"GET", kScan + "?limit=1%20OR%201=1", 400, 0},
  };
  // The row count is compared for successful GETs only; the DELETE answers 200 though it matches
  // no alert, and the final counts show that x is still there.
  for (const auto& p : probes) {
    auto r = Call(p.method, p.target);
    EXPECT_EQ(r.status, p.status) << p.target << " " << r.body;
    if (p.status == 200 && p.method == "GET") {
      EXPECT_EQ(json::parse(r.body).size(), p.rows) << p.target;
    }
  }
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(svc_->Stop(), 0);
}

// Follows the scripted agent state through the poll into the database and the reply, then checks
// that the threat total outlives the process.
TEST_F(DataE2E, CountersPollTheProtectionServiceAndKeepThreatsAcrossRestarts) {
  Start();
  // The first poll comes with the first tick, 10 s after start.
  json c;
  // 300 rounds of 50 ms give at least 15 s, enough for the tick at 10 s. The last reply stays in c
  // for the exact check.
  for (int i = 0; i < 300; ++i) {
    c = json::parse(Call("GET", "/api/monitoring/v1/av_counters").body);
    if (c["scannedToday"] == 50) break;
    std::this_thread::sleep_for(50ms);
  }
  // The JSON library sorts keys by name, so the text is stable. The 50 is scannedOASFiles from
  // SetUp; the 5 URLs are not added to it.
  EXPECT_EQ(c.dump(), R"({"scannedLastWeek":50,"scannedToday":50,"totalPreventedThreads":0})");
  Db db(File("monitoring-av-counters.db"));
  const std::string midnight = clock::FormatSQL(clock::LocalMidnight(clock::InLocal(time(nullptr))));
  // The row is dated with the start of the local day, not with the moment of the poll.
  EXPECT_EQ(db.Rows("SELECT Date, StartTime, ScannedFiles, ScannedUrls FROM protection_counters"),
            std::vector<std::string>{midnight + "|1000|50|5"});
  EXPECT_EQ(agent_.Count("GET", "/api/qrx/v1/state"), 1u);

  ASSERT_EQ(Call("POST", kQ + "event_quarantineinfo", R"({"ArchiveName":"a"})").status, 200);
  // Waits at least 2 s in all if need be, since the total may follow the answer to the push with a
  // delay.
  for (int i = 0;
       i < 200 && json::parse(Call("GET", "/api/monitoring/v1/av_counters").body)["totalPreventedThreads"] != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(json::parse(Call("GET", "/api/monitoring/v1/av_counters").body)["totalPreventedThreads"], 1);
  ASSERT_EQ(svc_->Stop(), 0);
  Start();
  // Read right after the restart with no new push, so the 1 must come from what was stored.
  EXPECT_EQ(json::parse(Call("GET", "/api/monitoring/v1/av_counters").body)["totalPreventedThreads"], 1);
  EXPECT_EQ(svc_->Stop(), 0);
}

// An answer of 200 is taken as a promise that the report is on disk; the kill lands in the middle
// of the pushes to test it.
TEST_F(DataE2E, KillDuringConcurrentPushesLosesNoAnsweredPush) {
  Start();
  constexpr int kThreads = 8, kPerThread = 250;
  std::mutex mu;
  std::set<std::string> answered;
  // Counts finished attempts, successful or not, so the wait below ends even if pushes fail.
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      Http h;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "k" + std::to_string(t) + "-" + std::to_string(i);
        auto r = h.Call(port_, "PUT", kScan, Report(id), token_);
        // Calls cut off by the kill or made after it do not return 200 and are not recorded, which
        // is why no status is asserted here.
        if (r.status == 200) {
          std::lock_guard lk(mu);
          answered.insert(id);
        }
        ++done;
      }
    });
  }
  while (done < kThreads * kPerThread / 2) std::this_thread::sleep_for(1ms);
  // Comes after at least 1000 of the 2000 attempts, with the threads still pushing.
  svc_->Kill();
  // Join before `answered` is read unlocked and before Start changes port_ and token_, which the
  // threads read.
  for (auto& t : ts) t.join();
  // The two bounds show that the kill hit a busy service: many pushes were answered, but not all
  // of them.
  ASSERT_GT(answered.size(), 100u);
  ASSERT_LT(answered.size(), static_cast<std::size_t>(kThreads * kPerThread));
  Start();
  auto list = json::parse(Call("GET", kScan + "?limit=-1").body);
  std::set<std::string> stored;
  for (const auto& r : list) stored.insert(r["taskId"].get<std::string>());
  // Checked in one direction only: a report may have been stored without its answer getting out
  // before the kill.
  for (const auto& id : answered) EXPECT_TRUE(stored.count(id)) << id;
  Db db(File("monitoring-av.db"));
  EXPECT_EQ(db.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(svc_->Stop(), 0);
}

// In-process, so that the test runs the polls itself instead of waiting for ticks: the
// protection service's state through the real agent sender, failing five times.
TEST(DataInProcess, FailedPollsThroughTheAgentSenderLogOnceAndRecoverOnce) {
  FakeAgent agent;
  agent.SetQrxState(R"({"startTime":7,"scannedOASFiles":3,"scannedUrls":1})");
  // The first five state requests get a 500; after that the agent answers with the state set
  // above.
  Rule down;
  down.status = 500;
  down.body = "down";
  down.times = 5;
  agent.Script("GET", "/api/qrx/v1/state", down);
  testkit::TempDir tmp("sentrel-data-e2e");
  tmp.Chdir();
  const std::string& dir = harness::WriteListenAnyConfig(tmp.path());
  // The app runs in this process, so its settings go into this environment, before its thread
  // starts.
  setenv("AGENT_LOCATION", agent.Location().c_str(), 1);
  setenv("AGENT_UNIT_CFG_DIR", dir.c_str(), 1);
  setenv("AGENT_UNIT_LOG_DIR", dir.c_str(), 1);
  // Left alive, and reachable: its detached tasks may still run at the end.
  static app::App* app = new app::App();
  app->watchSignals = false;
  std::atomic<int> code{-1};
  // Main returns only when the app stops, so it gets a thread; -1 means it has not returned.
  std::thread main([&] { code = app->Main({}); });
  // A port of 0 means not listening yet; the wait lasts at least 10 s before giving up.
  for (int i = 0; i < 10000 && app->listenPort == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(app->listenPort, 0);
  ASSERT_TRUE(app->countersManager);
  // Five polls fail, the sixth succeeds and logs the recovery, the seventh succeeds silently.
  for (int i = 0; i < 7; ++i) app->countersManager->poll();
  app->signalChannel.TrySend(SIGINT);
  // The exit code and the log are read after this, once Main has returned.
  main.join();
  EXPECT_EQ(code, 0);
  const std::string logs = Slurp(dir + "/monitoring.log");
  auto count = [&](const std::string& what) {
    int n = 0;
    for (std::size_t at = logs.find(what); at != std::string::npos; at = logs.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("AVCounters. Failed to get poll /qrx counters"), 1) << logs;
  EXPECT_EQ(count("unexpected response code: 500"), 1);
  EXPECT_EQ(count("AVCounters. Poll /qrx counters is back to normal"), 1);
  Db db(dir + "/monitoring-av-counters.db");
  // A failed poll leaves the counts alone: no row of its own.
  const int zeros = std::stoi(db.Rows("SELECT COUNT(*) FROM protection_counters WHERE ScannedFiles = 0").at(0));
  EXPECT_EQ(zeros, 0);
  // Two successful polls with the same start time leave one row with 3 files, not 6: the repeated
  // state is not added up.
  EXPECT_EQ(db.Rows("SELECT StartTime, ScannedFiles FROM protection_counters WHERE StartTime = 7"),
            std::vector<std::string>{"7|3"});
}

}  // namespace
}  // namespace sentrel
