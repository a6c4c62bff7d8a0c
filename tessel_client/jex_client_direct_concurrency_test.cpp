// One direct client shared by threads: round trips, token refreshes and registration reads
// run at once over the one transfer wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tessel_client/jex.h"
#include "tessel_client/jex_client_direct.h"
#include "tessel_client/testing/agent_fixture.h"
#include "tessel_client/testing/temp_home.h"
#include "testpeers/direct_cloud/direct_cloud.h"

namespace tessel {
namespace {

TEST(DirectClientConcurrencyTest, ThreadsShareOneClient) {
  testing::TempHome home;
  testpeers::direct_cloud::DirectCloud cloud;
  JexClientDirect client;
  std::string server = cloud.Location();
  jex_register_info info{};
  info.server_address = server.c_str();
  client.RegisterUserCredentials("ann@example.test", "p@ss word&1", nullptr, &info);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t == 0) {
          (void)client.RefreshToken();
          ++ok;
          continue;
        }
        if (t == 1) {
          char buf[128];
          uint64_t needed = 0;
          client.RegistrationGetServerAddress(buf, sizeof buf, &needed);
          if (std::string(buf) == server) ++ok;
          continue;
        }
        jex_http_request_t request{};
        request.request.method = "GET";
        request.request.path = "/api/resources/" + std::to_string(t);
        jex_http_response_t* response = nullptr;
        client.HttpRoundtrip(&request, &response, 0);
        if (response->response.status == 200) ++ok;
        delete response;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace tessel
