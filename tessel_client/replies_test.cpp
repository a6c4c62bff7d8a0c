// The reply parsers and the error-reply reader: what each accepts, what it fails with, and
// that the token reply is never quoted.
#include "tessel_client/replies.h"

#include <gtest/gtest.h>

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/reply_errors.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using testing::CodeOf;

JexResponse Reply(uint32_t status, std::string body, std::vector<std::string> headers) {
  JexResponse r;
  r.status = status;
  r.requestText = "GET /x";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Two rows differ from the accepted header line only by a charset or by letter case; their body is
// ignored and the code becomes the status, "409". The rows with an empty body or an array show
// that a JSON reply without usable fields has an empty code, not the status. A domain of the wrong
// type is dropped without losing the code beside it.
TEST(ReplyErrorsTest, JsonBodyIsReadOnlyWithTheExactContentTypeLine) {
  const std::string json = "Content-Type: application/json";
  const std::string body = "{\"domain\":\"AGENT_CORE\",\"code\":\"AGENT_NOT_REGISTERED\",\"debug\":{\"msg\":\"m\"}}";
  struct Case {
    JexResponse reply;
    AgentErrorFields fields;
  } cases[] = {
      {Reply(409, body, {"HTTP/1.1 409 Conflict", json, ""}), {"AGENT_CORE", "AGENT_NOT_REGISTERED", "m"}},
      {Reply(409, body, {"Content-Type: application/json; charset=utf-8"}), {"", "409", ""}},
      {Reply(409, body, {"content-type: application/json"}), {"", "409", ""}},
      {Reply(409, "", {json}), {"", "", ""}},
      {Reply(409, "[1]", {json}), {"", "", ""}},
      {Reply(409, "{\"domain\":1,\"code\":\"c\",\"debug\":\"x\"}", {json}), {"", "c", ""}},
      {Reply(409, "{\"code\":\"c\"}", {json}), {"", "c", ""}},
  };
  for (const auto& k : cases) {
    AgentErrorFields f = ParseErrorResponse(k.reply);
    EXPECT_EQ(f.domain, k.fields.domain) << k.reply.body;
    EXPECT_EQ(f.code, k.fields.code) << k.reply.body;
    EXPECT_EQ(f.details, k.fields.details) << k.reply.body;
  }
}

// The exception and its record carry different codes: the 404 alone gives 16, and only ToJexError
// looks at domain and code to make it 14.
TEST(ReplyErrorsTest, ExceptionFromAReplyAndItsRecord) {
  JexResponse r =
      Reply(404, "{\"domain\":\"AGENT_CORE\",\"code\":\"AGENT_NOT_REGISTERED\"}", {"Content-Type: application/json"});
  r.retryAfterMs = 2000;
  JexErrorException e(r);
  EXPECT_EQ(e.Code(), kClientError);
  EXPECT_EQ(e.RetryAfterMs(), 2000);
  // The whole text is compared, so the order of the fields and the empty debug message at the end
  // are fixed here too.
  EXPECT_STREQ(e.what(),
               "\n\tError Code: 16\n\tDomain: AGENT_CORE\n\tCode: AGENT_NOT_REGISTERED\n\tURL: GET "
               "/x\n\tHTTP Status: 404\n\tBody: {\"domain\":\"AGENT_CORE\",\"code\":\"AGENT_NOT_"
               "REGISTERED\"}\n\tDebug Message: ");
  JexErrorPtr rec = e.ToJexError();
  EXPECT_EQ(rec->code, kNotRegistered);
  EXPECT_EQ(rec->http_status, 404u);
  EXPECT_STREQ(rec->domain, "AGENT_CORE");
  // Empty details become a null pointer in the record, not an empty string.
  EXPECT_EQ(rec->details, nullptr);

  JexErrorException plain(kConnectionError, "");
  EXPECT_STREQ(plain.what(), "\n\tError Code: 3\n\tDescription: Connection error");
  // The domain must match exactly: another letter case or a trailing blank leaves code 16 in
  // place.
  for (const char* domain : {"agent_core", "AGENT_CORE "}) {
    JexErrorException other(Reply(404, std::string("{\"domain\":\"") + domain + "\",\"code\":\"AGENT_NOT_REGISTERED\"}",
                                  {"Content-Type: application/json"}));
    EXPECT_EQ(other.ToJexError()->code, kClientError) << domain;
  }
  for (uint32_t ok : {200u, 204u, 299u}) EXPECT_EQ(CodeOf([&] { Reply(ok, "", {}).ThrowIfFailed(); }), kOk);
  struct Status {
    uint32_t status, code;
  } statuses[] = {{100, 4}, {302, 4},  {399, 4},  {400, 16}, {401, 5}, {402, 16},
                  {403, 5}, {404, 16}, {500, 15}, {503, 15}, {600, 15}};
  // The rows expect 4 for 1xx and 3xx, 5 for both 401 and 403, 16 for the other 4xx, and 15 from
  // 500 upwards, even for 600.
  for (auto s : statuses) EXPECT_EQ(CodeOf([&] { Reply(s.status, "", {}).ThrowIfFailed(); }), s.code) << s.status;
}

// std::bad_alloc and std::invalid_argument also derive from std::exception, so their codes 2 and 6
// show that they are told apart from the general case, 7.
TEST(ErrorRecordsTest, HandleErrorsTurnsEachExceptionIntoItsCode) {
  struct Case {
    std::function<void()> f;
    uint32_t code;
    const char* message;
  } cases[] = {
      {[] {}, 0, nullptr},
      {[] { throw JexErrorException(kBadResponse, ""); }, 4, "Server returned an incorrect response"},
      {[] { throw std::bad_alloc(); }, 2, "Not enough memory"},
      {[] { throw std::invalid_argument("bad"); }, 6, "bad"},
      {[] { throw std::runtime_error("boom"); }, 7, "boom"},
  };
  testing::LogRecorder log(0);
  for (const auto& k : cases) {
    jex_error_t* e = HandleErrors(k.f);
    if (!k.message) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    // ASSERT rather than EXPECT: going on with a null record would crash at the next line.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, k.code);
    EXPECT_STREQ(e->message, k.message);
    jex_error_free(e);
  }
  // One line for each of the four rows that throw; the first row succeeds and logs nothing.
  EXPECT_EQ(log.Lines().size(), 4u);
  // A thrown int is no std::exception, so HandleErrors lets it through to the caller.
  EXPECT_THROW((void)HandleErrors([] { throw 5; }), int);
  jex_error_t* empty = MakeSimpleError(16);
  EXPECT_STREQ(empty->message, "");
  jex_error_free(empty);
  jex_error_free(nullptr);
}

TEST(RepliesTest, StatusRegistrationAndId) {
  EXPECT_TRUE(ParseStatus("{\"upstream\":{\"online\":true,\"connected\":false}}").online);
  EXPECT_FALSE(ParseStatus("{\"upstream\":{\"online\":true,\"connected\":false}}").connected);
  // A reply without upstream is "not registered", while an upstream with wrong types is a bad
  // response.
  EXPECT_EQ(CodeOf([] { (void)ParseStatus("{\"location\":\"x\"}"); }), kNotRegistered);
  EXPECT_EQ(CodeOf([] { (void)ParseStatus("{\"upstream\":{\"online\":\"yes\",\"connected\":true}}"); }), kBadResponse);
  EXPECT_EQ(CodeOf([] { (void)ParseStatus("[]"); }), kBadResponse);

  RegistrationInfo r =
      ParseRegistration("{\"cloud\":true,\"server\":\"s\",\"tenantId\":\"t\",\"tenantUUID\":\"u\",\"clusterId\":3}");
  EXPECT_TRUE(r.cloud);
  EXPECT_EQ(r.server, "s");
  EXPECT_EQ(r.tenantUUID, "u");
  // The reply has the number 3 here; an optional member of the wrong type reads as empty instead
  // of failing.
  EXPECT_EQ(r.clusterId, "");
  for (const char* bad : {"{\"cloud\":1,\"server\":\"s\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}",
                          "{\"cloud\":true,\"tenantId\":\"t\",\"tenantUUID\":\"u\"}",
                          "{\"cloud\":true,\"server\":\"s\",\"tenantId\":\"t\"}"})
    EXPECT_EQ(CodeOf([&] { (void)ParseRegistration(bad); }), kBadResponse) << bad;

  EXPECT_EQ(ParseServerId("{\"id\":\"a\"} trailing"), "a");
  EXPECT_EQ(CodeOf([] { (void)ParseServerId("{\"id\":1}"); }), kBadResponse);
  EXPECT_EQ(ParseLocation("{\"location\":\"http://h:1\"}"), "http://h:1");
  try {
    (void)ParseLocation("{\"location\":5}");
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.Message(), "{\"location\":5}");
  }
}

TEST(RepliesTest, OptionalRecordsGatewayEnvAndProxy) {
  for (const char* empty : {"", "null"}) {
    EXPECT_EQ(ParseZmqGateway(empty).address, "");
    EXPECT_EQ(ParseEnv(empty).tempDirectory, "");
    EXPECT_EQ(ParseProxy(empty).http, "");
  }
  // The last text is valid JSON whose number exceeds double's range: picojson throws on it, and
  // ParseJsonObject must turn that into the same code as a syntax error.
  for (const char* bad : {"[1]", "nul", "{", "{\"addresses\":[9e9999]}"}) {
    EXPECT_EQ(CodeOf([&] { (void)ParseZmqGateway(bad); }), kBadResponse) << bad;
    EXPECT_EQ(CodeOf([&] { (void)ParseEnv(bad); }), kBadResponse) << bad;
    EXPECT_EQ(CodeOf([&] { (void)ParseProxy(bad); }), kBadResponse) << bad;
  }
  ZmqGateway g = ParseZmqGateway("{\"addresses\":[5,\"a\",\"b\"],\"publicKey\":\"k\"}");
  EXPECT_EQ(g.address, "a");
  EXPECT_EQ(g.publicKey, "k");
  EXPECT_EQ(ParseZmqGateway("{\"addresses\":\"a\"}").address, "");
  UnitEnv e = ParseEnv(
      "{\"workingDirectory\":\"w\",\"libraryDirectory\":\"l\",\"logDirectory\":"
      "\"g\",\"tempDirectory\":\"t\",\"configDirectory\":1}");
  // Each value is a different letter, so a directory stored in the wrong field changes the joined
  // text.
  EXPECT_EQ(e.workingDirectory + e.libraryDirectory + e.logDirectory + e.tempDirectory, "wlgt");
  EXPECT_EQ(e.configDirectory, "");
  ProxyConfig p = ParseProxy("{\"proxy\":{\"http\":\"h\",\"https\":\"s\",\"noProxy\":\"n\"}}");
  EXPECT_EQ(p.http + p.https + p.noProxy, "hsn");
  EXPECT_EQ(ParseProxy("{\"proxy\":\"h\"}").http, "");
}

TEST(RepliesTest, TokenReplyIsNeverQuoted) {
  // Level 3 records every level, so a quoted token would be seen even in a debug line.
  testing::LogRecorder log(3);
  // Taken before parsing, it gives a lower bound for the expiry without depending on how long the
  // parser takes.
  auto before = std::chrono::steady_clock::now();
  OAuth2Token t = ParseToken("{\"access_token\":\"abc\",\"expires_in\":60}");
  EXPECT_EQ(t.type, "bearer");
  EXPECT_EQ(t.accessToken, "abc");
  EXPECT_GE(t.expiry, before + std::chrono::seconds(60));
  for (const char* bad :
       {"{\"access_token\":\"SECRET\",\"expires_in\":60.5}", "{\"access_token\":\"SECRET\",\"expires_in\":\"60\"}",
        "{\"access_token\":1,\"expires_in\":60} SECRET", "SECRET"}) {
    try {
      (void)ParseToken(bad);
      ADD_FAILURE() << bad;
    } catch (const JexErrorException& e) {
      EXPECT_EQ(e.Code(), kBadResponse);
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
  }
  // One line per bad reply, exactly the fixed text: no parser position, no part of the reply.
  const std::vector<std::string> lines = log.Lines();
  // Without this check the loop below would pass on an empty log.
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l, "level=err; message=can't parse json");
  // Comes after `lines` was copied, because ParseClientCredentials logs a different text.
  EXPECT_EQ(CodeOf([] { (void)ParseClientCredentials("{\"client_id\":\"a\"}"); }), kBadResponse);
}

// The text -_8 uses both characters that differ from plain Base64: 62, 63 and 60 yield the bytes
// FB FF.
TEST(RepliesTest, Base64Url) {
  struct Case {
    const char* in;
    const char* padded;
    const char* out;
  } cases[] = {
      {"", "", ""}, {"Zg", "Zg==", "f"}, {"Zm8", "Zm8=", "fo"}, {"Zm9v", "Zm9v", "foo"}, {"-_8", "-_8=", "\xfb\xff"}};
  for (const auto& k : cases) {
    EXPECT_EQ(FixPadding(k.in), k.padded);
    EXPECT_EQ(Base64UrlDecode(k.in), k.out);
  }
  EXPECT_EQ(FixPadding("a"), "a===");
  // Refused for, in order, padding, a length with remainder 1 (twice), a slash from plain Base64
  // and a blank.
  for (const char* bad : {"Zg==", "Zm9v+", "a", "Zm9v/A", "Zm 9"})
    EXPECT_THROW((void)Base64UrlDecode(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace tessel
