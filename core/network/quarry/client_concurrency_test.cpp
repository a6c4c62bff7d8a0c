/*
 * Shares one renewing client among four threads and checks that they are served by a single
 * certificate, renewal and connection. The storage counts how often it is asked for a certificate,
 * and the test server counts the requests that arrive.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/network/quarry/client.h"
#include "core/network/quarry/testing/certificates.h"

namespace {

using QuarryTesting::Load;
using QuarryTesting::NamedStorage;

// Not safe for concurrent use on purpose: the library must call it under the runtime's baton.
class CountingStorage : public Quarry::Client::CertificateStorage {
 public:
  // The client takes over this object, so the counter lives in the test, where it can still be
  // read. Both the counter and the NamedStorage must outlive the client.
  CountingStorage(const NamedStorage& storage, int* gets) : storage_(storage), gets_(gets) {}
  // One connection: the callers queue for it and the server handshakes once (concurrent
  // handshakes of the test server show the race checker a report inside the TLS library).
  Quarry::EdgeSettings GetEdgeSettings() const override { return {"", 1}; }
  Quarry::VrexAuthenticationSettings GetVrexAuthenticationSettings(bool) override { return checks; }
  Network::CertificateObject* Get() override {
    ++*gets_;
    return Load(storage_.client).release();
  }
  // Goes through Get, so gets counts first requests and renewals alike.
  Network::CertificateObject* Renew(RenewReason) override { return Get(); }
  std::shared_ptr<Quarry::EndpointConfig> GetDrnEndpoint(bool) override {
    return std::make_shared<Quarry::EndpointConfig>(Quarry::EndpointConfig{storage_.server->Address()});
  }
  Quarry::VrexAuthenticationSettings checks;

 private:
  const NamedStorage& storage_;
  int* gets_;
};

TEST(ClientConcurrency, ThreadsSharingARenewingClientWaitForTheOneCertificateItTakes) {
  // Declared before the client, so it is destroyed after it; CountingStorage keeps a reference to
  // it.
  NamedStorage storage({}, {"127.0.0.1"});
  CommonTesting::TempFolder temp;
  const std::string caFile = temp / "ca.pem";
  testpeers::pki::WriteFile(caFile, storage.ca.pem);
  int gets = 0;
  auto counting = std::make_unique<CountingStorage>(storage, &gets);
  // The checks are filled in before the move below, while the test still owns the storage.
  counting->checks.enabled = true;
  counting->checks.trustedCaFiles = {caFile};
  std::shared_ptr<Quarry::Client> client =
      Quarry::Client::Make(Quarry::ClientInfo(), std::move(counting), Quarry::Settings{{10000, 10000}, {}});

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          client->GetOpListener().SysInfo(Json::Value(i));
        } catch (const Common::Error&) {
          // Atomic because several threads may fail at once. An exception leaving a thread
          // function would end the whole process.
          ++failures;
        }
      }
    });
  }
  // The plain counter and the totals are read only after the join, when no thread is still sending
  // requests.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const quarry_stats stats = client->GetStats();
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(stats.renewals, 1u);
  EXPECT_EQ(stats.connects, 1u);
  // Four threads with five calls each make 20 requests, and each must have arrived exactly once.
  EXPECT_EQ(storage.server->Stats("sysinfo").count, 20u);
}

}  // namespace
