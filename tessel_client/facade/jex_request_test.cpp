// Generic requests through the flat functions and their owning wrappers: argument checks,
// bodies of any length, and a round trip against the fake agent.
#include "tessel_client/facade/jex_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel_client/client.h"
#include "tessel_client/testing/agent_fixture.h"

namespace {

using tessel::testing::ScopedEnv;

// A null record means success and counts as 0. The code is read before the record is freed, so a
// check fits in one expression without leaking.
uint32_t CodeOf(jex_error_t* record) {
  const uint32_t code = record ? record->code : 0;
  (void)jex_error_free(record);
  return code;
}

TEST(JexRequestTest, TheFlatFunctionsCheckTheirArguments) {
  jex_http_request_t* request = nullptr;
  EXPECT_EQ(CodeOf(jex_http_request_alloc("GET", nullptr, nullptr, 0, &request)), 1u);
  EXPECT_EQ(CodeOf(jex_http_request_alloc(nullptr, "/p", nullptr, 0, &request)), 1u);
  EXPECT_EQ(CodeOf(jex_http_request_alloc("GET", "/p", nullptr, 0, nullptr)), 1u);
  // None of the refused calls has written to the out parameter.
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(CodeOf(jex_http_request_free(nullptr)), 1u);
  EXPECT_EQ(CodeOf(jex_http_response_free(nullptr)), 1u);
  unsigned status = 0;
  EXPECT_EQ(CodeOf(jex_http_response_get_status_code(nullptr, &status)), 1u);
  EXPECT_EQ(CodeOf(jex_http_response_get_body(
                nullptr, [](const void*, size_t, void*) {}, nullptr)),
            1u);
  EXPECT_EQ(CodeOf(jex_client_http_roundtrip(nullptr, nullptr, nullptr)), 1u);

  // A null body of length 0 is an empty body; otherwise exactly `length` bytes are taken.
  ASSERT_EQ(jex_http_request_alloc("PUT", "/p", nullptr, 0, &request), nullptr);
  EXPECT_EQ(request->request.method, "PUT");
  EXPECT_EQ(request->request.path, "/p");
  EXPECT_EQ(request->request.body, "");
  EXPECT_TRUE(request->request.headers.empty());
  EXPECT_EQ(jex_http_request_free(request), nullptr);
  // The zero byte in the middle must survive, so the expected string gets an explicit length of 3;
  // built from the literal alone it would end after "a".
  auto owned = Jex::CreateRequest("POST", "/q", {'a', '\0', 'b'});
  EXPECT_EQ(owned->request.body, std::string("a\0b", 3));
}

TEST(JexRequestTest, TheBodyCallbackRunsOnceAlsoForAnEmptyBody) {
  for (const std::string body : {"", "some bytes"}) {
    // The response is filled by hand, so no agent is needed. Handle gives a const pointer, but the
    // object itself was not created const, so writing through the cast is allowed.
    Jex::HttpResponse response(new jex_http_response_t{});
    const_cast<jex_http_response_t*>(response.Handle())->response.body = body;
    // The flat function takes a plain function pointer, so the lambda cannot capture and the
    // counter travels through the user pointer.
    int calls = 0;
    ASSERT_EQ(jex_http_response_get_body(
                  response.Handle(), [](const void*, size_t, void* user) { ++*static_cast<int*>(user); }, &calls),
              nullptr);
    EXPECT_EQ(calls, 1);
    // GetBody collects its bytes through the same callback and must give the same content.
    const auto bytes = response.GetBody();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);
  }
}

TEST(JexRequestTest, ARoundTripCarriesMethodPathAndBodyAndFailureStatusesAreResponses) {
  testpeers::agent::FakeAgent agent;
  // Set before ConnectSSO, so that the client is made with this agent's data folder in the
  // environment.
  ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  testpeers::agent::Rule missing;
  missing.status = 404;
  missing.body = "not found";
  agent.Script("PATCH", "/api/test/item", missing);
  auto client = Jex::ConnectSSO();
  auto response = client->HttpRoundTrip(Jex::CreateRequest("PATCH", "/api/test/item", {'{', '}'}));
  // The scripted 404 comes back as a value with its body; had it been thrown as an error, the test
  // would have ended at the call above.
  EXPECT_EQ(response.GetStatusCode(), 404u);
  const auto body = response.GetBody();
  EXPECT_EQ(std::string(body.begin(), body.end()), "not found");
  auto seen = agent.Requests("PATCH", "/api/test/item");
  // A single recorded request shows that the failure status was not retried.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{}");
  // The request was created without headers, so the client added this one itself.
  EXPECT_EQ(seen[0].Header("authorization").rfind("Bearer ", 0), 0u);
}

}  // namespace
