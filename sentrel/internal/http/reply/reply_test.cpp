/*
 * Checks the reply helpers by running each against a fresh ResponseWriter and reading back what it
 * left there. A table covers JSON, Data and Error with exact statuses and body text, a second test
 * feeds JSON and Error text that cannot be encoded, and a third follows Fail into both the log and
 * the reply. The log outputs are process-wide, so the Fail test installs its own and clears them
 * again.
 */
#include "sentrel/internal/http/reply/reply.h"

#include <gtest/gtest.h>

namespace sentrel::reply {
namespace {

struct Rec {
  std::vector<int> items;
};
// The JSON library finds this overload through the argument's namespace. An empty vector is
// written as null rather than [], which the Rec{} case relies on.
void to_json(nlohmann::json& j, const Rec& r) {
  j = nlohmann::json::object();
  j["items"] = r.items.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.items);
}

TEST(Reply, JSONStatusesAndBodies) {
  struct Case {
    std::function<void(http::ResponseWriter&)> call;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {[](auto& w) {
         JSON(w, ErrorJSON{404, "T"});
       },
       404, R"({"code":404,"text":"T"})"},
      {[](auto& w) { JSON(w, nlohmann::json(nullptr)); }, 200, "null"},
      {[](auto& w) { JSON(w, nlohmann::json::array()); }, 200, "[]"},
      {[](auto& w) { JSON(w, nlohmann::json::object()); }, 200, "{}"},
      {[](auto& w) { JSON(w, Rec{}); }, 200, R"({"items":null})"},
      {[](auto& w) {
         JSON(w, Rec{{1, 2}});
       },
       200, R"({"items":[1,2]})"},
      {[](auto& w) { Data(w, 201, "raw\n"); }, 201, "raw\n"},
      {[](auto& w) { Error(w, errors::MakeError("NoScanReports", "T"), 404); }, 404,
       R"({"domain":"Monitoring","code":"NoScanReports","reason":"NoScanReports","debug":{"msg":"T"}})"},
  };
  for (const auto& c : cases) {
    http::ResponseWriter w;
    c.call(w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  }
}

TEST(Reply, EncodingFailures) {
  {
    http::ResponseWriter w;
    // The byte 0xFF never occurs in valid UTF-8, so the string cannot be serialized; JSON is
    // expected to answer 500 with a readable body instead.
    JSON(w, nlohmann::json("bad \xff"));
    EXPECT_EQ(w.Status(), 500);
    auto j = nlohmann::json::parse(w.Body());
    EXPECT_EQ(j["code"], 500);
    EXPECT_FALSE(j["text"].get<std::string>().empty());
  }
  {
    http::ResponseWriter w;
    Error(w, errors::MakeError("C", "bad \xff"), 400);
    EXPECT_EQ(w.Status(), 500);
    // Unlike JSON, Error leaves no body and no content type when its record cannot be encoded.
    EXPECT_TRUE(w.Body().empty());
    EXPECT_FALSE(w.Header().Has("Content-Type"));
  }
}

TEST(Reply, FailLogsAtTheCallersLineThenAnswersTheRecord) {
  std::vector<std::string> lines;
  log::SetOutputs({log::NewLineOutput([&](std::string_view l) { lines.emplace_back(l); }, true)}, log::Level::Info);
  http::ResponseWriter w;
  // The Fail call has to start directly below this statement, or the expected caller position is
  // wrong.
  const int line = __LINE__ + 1;
  Fail(w, log::Root().New({{"module", "m"}}), "add failed", {{"url", "/x"}}, 500, "AddFailed", "Add failed",
       Err::New("disk"));
  // The output captures lines by reference, so it is removed before that vector goes away.
  log::SetOutputs({}, log::Level::Info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("lvl=eror msg=\"add failed\" module=m url=/x caller=reply_test.cpp:" + std::to_string(line) + "\n"),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(w.StatusOrOK(), 500);
  auto rec = errors::Error::FromJSON(w.Body());
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Code, "AddFailed");
  EXPECT_EQ(rec->GetMessage(), "Add failed, error: disk");
}

}  // namespace
}  // namespace sentrel::reply
