// Thirteen requests at once on one client over TLS: each gets a handle of its own and all
// succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/testing/scoped_env.h"
#include "http/client/rest_client.h"
#include "testpeers/account_service/test_certificates.h"
#include "testpeers/cloud_platform/cloud_platform.h"

namespace Ostro::Http {
namespace {

// Thirteen is one more than the pool's capacity, so a full overlap also takes Return through the
// case where a handle is not kept.
TEST(RestClientPool, ThirteenRequestsAtOnce) {
  testpeers::account_service::TestCertificates certificates;
  // Set before the client and the threads exist, because each request reads this variable while it
  // prepares its handle.
  const CommonTesting::ScopedEnv roots("SSL_CERT_FILE", certificates.CaFile().c_str());
  testpeers::cloud_platform::Options options;
  options.certPem = certificates.Good().certPem;
  options.keyPem = certificates.Good().keyPem;
  testpeers::cloud_platform::CloudPlatform platform(options);
  platform.Script("/x", {200, "ok", -1});
  const std::unique_ptr<RestClient> client = CreateRestClient(30000, "rest-client");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 13; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        try {
          // A Common::Error leaving the thread's function would end the whole process, so it is
          // swallowed and shows up as a missing count.
          const Response r = client->PerformRequest(CreateRequest(platform.BaseUrl() + "/x", GET, ""));
          if (r.status == 200 && r.body == "ok") ++good;
        } catch (const Common::Error&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 13 threads times 3 requests; one failure gives 38.
  EXPECT_EQ(good.load(), 39);
}

}  // namespace
}  // namespace Ostro::Http
