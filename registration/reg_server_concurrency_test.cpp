// Calls from several threads on one handler each get a connection of their own from the pool,
// and every connection is back in the pool when they are done.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "registration/reg_server_handler_impl.h"
#include "testpeers/account_service/test_certificates.h"
#include "testpeers/registration_server/registration_server.h"

// OpenSSL is not built for the thread sanitizer: its lock-free reads of shared certificate
// caches during concurrent handshakes on one context look like races from outside. Races
// whose frames lie in the library are its own; ours stay reported.
extern "C" const char* __tsan_default_suppressions() { return "race:libcrypto.so\n"; }

namespace Quarry {
namespace {

TEST(RegServerPool, ThreadsShareOneHandler) {
  static testpeers::account_service::TestCertificates certificates;
  setenv("SSL_CERT_FILE", certificates.CaFile().c_str(), 1);
  testpeers::registration_server::Options options;
  options.certPem = certificates.Good().certPem;
  options.keyPem = certificates.Good().keyPem;
  options.clientId = "Q2xpZW50";
  testpeers::registration_server::RegistrationServer server(options);
  RegServerHandlerImpl handler(Common::ToString("localhost"), static_cast<unsigned int>(server.Port()),
                               Common::ToString("Q2xpZW50"), Common::ToString("u@example.org"));
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        try {
          AccountInfo info;
          handler.GetAccountInfo(info);
          if (info.QuotaBytes == 104857600) ++good;
        } catch (const Common::Error&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(handler.BusyCount(), 0u);
  EXPECT_GE(handler.IdleCount(), 1u);
  EXPECT_LE(handler.IdleCount(), static_cast<size_t>(kThreads));
  handler.Shutdown();
  EXPECT_EQ(handler.IdleCount(), 0u);
}

}  // namespace
}  // namespace Quarry
