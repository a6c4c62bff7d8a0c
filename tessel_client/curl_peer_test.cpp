// The direct client's transfer wrapper against the cloud peer: bodies and their lengths, HEAD,
// Retry-After, the proxy setting and the text of a failed transfer.
#include <gtest/gtest.h>

#include "tessel_client/curl.h"
#include "tessel_client/testing/agent_fixture.h"
#include "testpeers/direct_cloud/direct_cloud.h"

namespace tessel {
namespace {

using testpeers::direct_cloud::DirectCloud;
using testpeers::direct_cloud::Rule;

// Three exchanges share one handle, with a HEAD between two that carry bodies, so options left
// over from one would show in the next.
TEST(CurlWrapperTest, ExchangesCarryTheirBodiesAndHeaders) {
  DirectCloud cloud;
  Curl curl(true, true);
  cloud.Script("GET", "/x", Rule{429, "slow down", {{"Retry-After", "7"}}});
  JexResponse r = curl.Perform("GET", cloud.Location() + "/x", {"X-One: 1"}, "", 0);
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, "slow down");
  // The header's 7 seconds arrive as milliseconds.
  EXPECT_EQ(r.retryAfterMs, 7000);
  EXPECT_EQ(r.requestText, "GET " + cloud.Location() + "/x");
  ASSERT_FALSE(r.headers.empty());
  // The status line is stored as the first header and the empty line that closes the block as the
  // last, because AppendHeader keeps both.
  EXPECT_EQ(r.headers.front().rfind("HTTP/1.1 429", 0), 0u);
  EXPECT_EQ(r.headers.back(), "");
  auto got = cloud.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].Header("X-One"), "1");
  // Even a GET states its (empty) body's length.
  EXPECT_EQ(got[0].Header("Content-Length"), "0");

  // The HEAD branch sets neither a request body nor receivers, so "ignored" is not sent and no
  // header line is collected although the server answers.
  r = curl.Perform("HEAD", cloud.Location() + "/.ping", {}, "ignored", 0);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(cloud.Requests().back().body, "");

  // The body arrives again, which shows that CURLOPT_NOBODY did not outlast the HEAD.
  r = curl.Perform("DELETE", cloud.Location() + "/y", {}, "abc", 0);
  EXPECT_EQ(cloud.Requests().back().body, "abc");
  EXPECT_EQ(cloud.Requests().back().method, "DELETE");
}

TEST(CurlWrapperTest, ProxyIsUsedOnlyWhenSetAndNeverFromTheEnvironment) {
  DirectCloud proxy;
  DirectCloud target;
  // Both spellings name the proxy, so a direct transfer shows that the environment is not
  // consulted.
  testing::ScopedEnv env("http_proxy", proxy.Location().c_str());
  testing::ScopedEnv envUpper("HTTP_PROXY", proxy.Location().c_str());
  Curl curl(true, true);
  (void)curl.Perform("GET", target.Location() + "/direct", {}, "", 0);
  EXPECT_EQ(target.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
  // The reserved name cloud.invalid does not resolve, so the next request can arrive only through
  // the proxy, which gets the absolute URL as its target.
  curl.SetProxy(proxy.Location());
  (void)curl.Perform("GET", "http://cloud.invalid/through", {}, "", 0);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://cloud.invalid/through");
  // Clearing the setting goes back to a direct connection, not to the proxy the environment still
  // names.
  curl.SetProxy("");
  (void)curl.Perform("GET", target.Location() + "/direct", {}, "", 0);
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(target.Requests().size(), 2u);
}

TEST(CurlWrapperTest, FailedTransferNamesMethodAndUrl) {
  std::string url;
  {
    // The peer ends with this block, leaving a well-formed address at which the connection fails.
    DirectCloud gone;
    url = gone.Location() + "/z";
  }
  Curl curl(true, true);
  try {
    (void)curl.Perform("POST", url, {}, "b", 2);
    ADD_FAILURE();
  } catch (const Curl::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "POST " + url + ": " + curl_easy_strerror(e.Code()));
    EXPECT_EQ(e.Code(), CURLE_COULDNT_CONNECT);
  }
}

TEST(CurlWrapperTest, EscapeLeavesOnlyUnreservedCharacters) {
  Curl curl(true, true);
  // The last two bytes are one UTF-8 character and are escaped one by one; the space becomes %20,
  // not a plus sign.
  EXPECT_EQ(curl.Escape("aZ09-._~ /+&=%@\xc3\xa9"), "aZ09-._~%20%2F%2B%26%3D%25%40%C3%A9");
}

}  // namespace
}  // namespace tessel
