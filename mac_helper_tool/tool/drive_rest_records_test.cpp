// The drive API's records as the agent's replies fill them, and the request list as the REST
// client fetches it.
#include "mac_helper_tool/tool/drive_rest_records.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "mac_helper_tool/tool/drive_rest_api.h"

namespace {

using ZentrikDriveRestClient::ParsePasswordRequestList;

std::string U8(const Common::String& text) { return Common::ToStdString(text); }

TEST(DriveRestRecords, TheRequestListReadsEveryReadableShape) {
  struct Case {
    std::string reply;
    std::vector<std::pair<std::string, std::string>> requests;  // archive name, request id
  } cases[] = {
      {"[]", {}},
      {R"([{"archiveName":"a.zip","requestId":"r1"},null])", {{"a.zip", "r1"}, {"", ""}}},
      // An object's member values, numbers and booleans in their text, null and missing empty.
      {R"({"x":{"archiveName":"b","requestId":7},"y":{"archiveName":true,"requestId":null}})",
       {{"b", "7"}, {"true", ""}}},
      {R"([{"archiveName":"caf\u00e9","requestId":"-1.5","other":[1]}])", {{"caf\xc3\xa9", "-1.5"}}},
      {"3", {}},
      {"\"text\"", {}},
  };
  for (const auto& c : cases) {
    auto list = ParsePasswordRequestList(c.reply);
    ASSERT_EQ(list.size(), c.requests.size()) << c.reply;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(U8(list[i]->getArchiveName()), c.requests[i].first) << c.reply;
      EXPECT_EQ(U8(list[i]->getRequestId()), c.requests[i].second) << c.reply;
    }
  }
}

TEST(DriveRestRecords, AnUnreadableReplyIsTheDefaultError) {
  for (std::string reply : {"", "not json", "[1]", R"([{"archiveName":[1]}])", R"([{"requestId":{"a":1}}])",
                            "[] trailing", "[\"x\"]", "// comment\n[]"}) {
    try {
      (void)ParsePasswordRequestList(reply);
      ADD_FAILURE() << reply;
    } catch (const ZentrikDriveRestClient::Error& e) {
      EXPECT_TRUE(e.getDomain().empty() && e.getReason().empty() && e.getSerCode().empty()) << reply;
    }
  }
  // Bounded: a reply past the limit is not read at all, nor one nested past the records' depth.
  EXPECT_THROW(ParsePasswordRequestList("[" + std::string(ZentrikDriveRestClient::kMaxReplyBytes, ' ') + "]"),
               ZentrikDriveRestClient::Error);
  EXPECT_THROW(ParsePasswordRequestList(std::string(200, '[') + std::string(200, ']')), ZentrikDriveRestClient::Error);
}

TEST(DriveRestRecords, AnErrorReadsItsThreeFieldsAndWritesThemBack) {
  ZentrikDriveRestClient::Error e;
  ASSERT_NE(e.fromJson(R"({"domain":"AGENT","reason":"Locked","serCode":401})"), nullptr);
  EXPECT_EQ(U8(e.getDomain()), "AGENT");
  EXPECT_EQ(U8(e.getReason()), "Locked");
  EXPECT_EQ(U8(e.getSerCode()), "401");
  ZentrikDriveRestClient::Error back;
  ASSERT_NE(back.fromJson(U8(e.asJsonString())), nullptr);
  EXPECT_EQ(back.asJsonValue(), e.asJsonValue());
  // The styled text, one member per line.
  EXPECT_NE(U8(e.asJsonString()).find("\"serCode\" : \"401\""), std::string::npos) << U8(e.asJsonString());

  ZentrikDriveRestClient::Error none;
  EXPECT_EQ(none.fromJson("<html>"), nullptr);
  EXPECT_TRUE(none.getDomain().empty() && none.getReason().empty() && none.getSerCode().empty());
}

// Answers every request with one text and records what was asked.
class FixedPerformer : public ZentrikDriveRestClient::RequestPerformer {
 public:
  explicit FixedPerformer(std::string reply) : reply_(std::move(reply)) {}
  std::string PerformRequest(Ostro::Tessel::HttpMethod method, const std::string& path,
                             const std::string& body) override {
    asked.push_back(std::string(Ostro::Tessel::HttpMethodName(method)) + " " + path + " " + body);
    return reply_;
  }
  std::vector<std::string> asked;

 private:
  std::string reply_;
};

TEST(DriveRestRecords, TheApiFetchesTheListWithAGetOfItsPath) {
  auto performer = std::make_shared<FixedPerformer>(R"([{"archiveName":"x.zip","requestId":"1"}])");
  ZentrikDriveRestClient::ZentrikDriveRestApi api(performer);
  ZentrikDriveRestClient::ZentrikDriveRestApi copy = api;  // shares the performer
  EXPECT_EQ(api.GetPasswordRequestList().size(), 1u);
  EXPECT_EQ(copy.GetPasswordRequestList().size(), 1u);
  EXPECT_EQ(performer->asked, (std::vector<std::string>(2, "GET /api/tandrel/password/requests ")));
}

}  // namespace
