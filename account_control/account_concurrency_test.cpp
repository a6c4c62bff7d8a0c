// Several threads on one account client while the watchdog closes idle connections under
// them: every call succeeds and every request reaches the peer signed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "account_control/account.h"
#include "testpeers/account_service/account_service.h"
#include "testpeers/account_service/test_certificates.h"
#include "xml_rpc/testing/secret_file.h"
#include "xml_rpc/ulxr_controller.h"

namespace {

namespace peer = testpeers::account_service;

TEST(AccountConcurrency, ThreadsShareOneClientWhileTheWatchdogCloses) {
  peer::TestCertificates certificates;
  XmlRpcTesting::SecretFile secret;
  setenv("SSL_CERT_FILE", certificates.CaFile().c_str(), 1);
  peer::Options o;
  o.certPem = certificates.Good().certPem;
  o.keyPem = certificates.Good().keyPem;
  o.secret = XmlRpcTesting::kTestSecret;
  peer::AccountService service(o);
  service.AddAccount("user@example.org", {"pw"});
  // Short enough that the watchdog fires between and during the posts.
  Ostro::Rpc::UlxrController::InitUlxrController().SetWatchdogDelayMs(3);

  AccountControl::HandlerArguments a;
  a.Credentials.User = Common::ToString("user@example.org");
  a.Credentials.Password = Common::ToString("pw");
  a.ServiceUri = Common::Uri(Common::ToString("https://localhost:" + std::to_string(service.Port()) + "/c/"));
  const auto client = AccountControl::CreateHandler(a);

  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        try {
          if (t % 2 == 0) {
            if (client->GetInfo().Subscription.Id == 12) ok.fetch_add(1);
          } else if (client->GetAvailableDatacenters().size() == 2) {
            ok.fetch_add(1);
          }
        } catch (const Common::Error& e) {
          ADD_FAILURE() << Common::ToStdString(e.Text());
        }
        if (i % 5 == t) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  const auto requests = service.Requests();
  EXPECT_GE(requests.size(), static_cast<size_t>(kThreads * kCalls));
  for (const auto& r : requests) EXPECT_TRUE(r.signatureOk);
  // Idle longer than the delay: the watchdog has closed the connection, the next call opens one.
  const int before = service.ConnectionCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)client->GetInfo();
  EXPECT_EQ(service.ConnectionCount(), before + 1);
  Ostro::Rpc::UlxrController::InitUlxrController().SetWatchdogDelayMs(Ostro::Rpc::UlxrController::kWatchdogDelayMs);
}

}  // namespace
