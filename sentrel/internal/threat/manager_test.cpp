/*
 * Drives the threat routes from the router through the manager down to a real database file, and
 * checks statuses and bodies. The fixture opens a new store in a temporary directory for each
 * test, so no rows carry over from one test to the next.
 */
#include "sentrel/internal/threat/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sentrel/internal/testkit/testkit.h"

namespace sentrel::threat {
namespace {

using nlohmann::json;
using testkit::Do;

constexpr const char* kPush = "/api/monitoring/v1/playbook/call/event_threatinfo";

// The file name is the same in every alert, so the path alone decides whether two alerts are about
// the same file. The extra text goes in before the closing brace and must start with its own
// comma.
std::string Alert(const std::string& id, const std::string& path, const std::string& extra = "") {
  return R"({"alertId":")" + id + R"(","FileName":"f.exe","FilePath":")" + path + R"(","ThreatName":"EICAR")" + extra +
         "}";
}

class ThreatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::NewManager(router_, dir_.File("monitoring-threats.db"));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    m_ = *m;
  }
  testkit::Reply List(const std::string& limit = "") {
    return Do(router_, "GET", "/api/monitoring/v1/threat_list?limit=" + limit);
  }
  // Declared first and so destroyed last, after m_ has let go of the store whose file lies in this
  // directory.
  testkit::TempDir dir_;
  testkit::LogCapture logs_;
  http::Router router_;
  std::shared_ptr<Manager> m_;
};

// A, B and C share f.exe and /tmp/x, so deleting A takes all three; D has another path and stays,
// which leaves a count of 1.
TEST_F(ThreatTest, DeletingOneAlertRemovesEveryAlertAboutTheSameFile) {
  for (const char* id : {"A", "B", "C"}) ASSERT_EQ(Do(router_, "PUT", kPush, Alert(id, "/tmp/x")).status, 200);
  ASSERT_EQ(Do(router_, "PUT", kPush, Alert("D", "/tmp/y")).status, 200);
  EXPECT_EQ(Do(router_, "DELETE", std::string(kPush) + "/A").status, 200);
  auto list = json::parse(List().body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["alertId"], "D");
  EXPECT_EQ(Do(router_, "GET", "/api/monitoring/v1/threat_list/count").body, R"({"count":1})");
  // An unknown id deletes nothing and still answers 200.
  EXPECT_EQ(Do(router_, "DELETE", std::string(kPush) + "/nope").status, 200);
  EXPECT_EQ(json::parse(List().body).size(), 1u);
}

TEST_F(ThreatTest, EmptyListIsNullAndCountZero) {
  auto r = List();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(Do(router_, "GET", "/api/monitoring/v1/threat_list/count").body, R"({"count":0})");
}

TEST_F(ThreatTest, PushReplacesByAlertIdAndCreatedIsTheStoreTime) {
  ASSERT_EQ(Do(router_, "PUT", kPush, Alert("A", "/p", R"(,"Created":"1999-01-01T00:00:00Z")")).status, 200);
  ASSERT_EQ(Do(router_, "PUT", kPush, Alert("A", "/q")).status, 200);
  ASSERT_EQ(Do(router_, "PUT", kPush, "{}").status, 200);  // stored under the empty id
  // Also lacks an alertId, so it replaces the row of the "{}" push. Four pushes therefore leave
  // two rows: "A" and the empty id.
  ASSERT_EQ(Do(router_, "PUT", kPush, R"({"ThreatName":"again"})").status, 200);
  auto list = json::parse(List().body);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    // One key for each field of Data: fields that the push left out are still written, as empty
    // strings.
    EXPECT_EQ(e.size(), 14u);
    const std::string created = e["Created"];
    EXPECT_NE(created, "1999-01-01T00:00:00Z");
    EXPECT_EQ(created.size(), 20u) << created;  // 2024-05-01T10:00:00Z
    EXPECT_EQ(created.back(), 'Z');
    if (e["alertId"] == "A") {
      EXPECT_EQ(e["FilePath"], "/q");
    }
    if (e["alertId"] == "") {
      EXPECT_EQ(e["ThreatName"], "again");
      EXPECT_EQ(e["FileName"], "");
    }
  }
}

TEST_F(ThreatTest, LimitsAndBadBodies) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do(router_, "PUT", kPush, Alert(std::to_string(i), "/p")).status, 200);
  EXPECT_EQ(json::parse(List("2").body).size(), 2u);
  // A negative limit means no limit, so all three rows come back.
  EXPECT_EQ(json::parse(List("-1").body).size(), 3u);
  EXPECT_EQ(List("0").body, "null");
  auto bad = List("x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["code"], "ParsingFailed");
  // Without the limit key the route does not match, hence 404 and not 400.
  EXPECT_EQ(Do(router_, "GET", "/api/monitoring/v1/threat_list").status, 404);
  // No JSON at all, an array in place of an object, and a number where a string field is expected.
  for (const char* body : {"", "[1]", R"({"FileName":7})"}) {
    auto r = Do(router_, "PUT", kPush, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["code"], "ParsingFailed") << body;
  }
}

TEST_F(ThreatTest, RequestsAfterTheLoopEndedAnswer500) {
  sync::Latch exit;
  // Closed beforehand, so Loop does not wait: it closes the statements on this thread and returns.
  exit.Close();
  m_->Loop(exit);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* code;
  };
  // Each route reports its own code, which shows that the closed store was reached and gave an
  // error.
  const Case cases[] = {{"PUT", kPush, Alert("A", "/p"), "AddThreatItemFailed"},
                        {"DELETE", std::string(kPush) + "/A", "", "DeleteThreatItemFailed"},
                        {"GET", "/api/monitoring/v1/threat_list?limit=", "", "GetThreatItemsFailed"},
                        {"GET", "/api/monitoring/v1/threat_list/count", "", "GetThreatCountFailed"}};
  for (const auto& c : cases) {
    auto r = Do(router_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(json::parse(r.body)["code"], c.code);
  }
}

}  // namespace
}  // namespace sentrel::threat
