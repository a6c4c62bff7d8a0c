// Calls from many threads at once: each completes once, on the manager's own thread, and the
// store ends as the last calls left it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/temp_folder.h"
#include "standin/fileprovider/domains/domains.h"

namespace {

using FileProvider::Domain;
using FileProvider::Manager;
using FileProvider::MaybeError;

// Makes one call and waits up to ten seconds for it; true only if it completed without an error.
// The promise is shared because std::function needs a copyable target, and because a late
// completion must still find it after this function has returned.
bool Completes(const std::function<void(FileProvider::Completion)>& call) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  call([p](MaybeError e) { p->set_value(!e); });
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get();
}

TEST(DomainsConcurrency, ThreadsAddingListingAndRemovingTheirOwnDomainsAllComplete) {
  // The store variable is set before the threads start and cleared after they are joined, because
  // calls read the environment while they run.
  CommonTesting::TempFolder dir;
  ::setenv(FileProvider::kStoreVariable, dir.Path().c_str(), 1);
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &done] {
      Domain d("domain" + std::to_string(t), "");
      auto m = Manager::ForDomain(d);
      for (int r = 0; r < kRounds; ++r) {
        // The signal is sent only once the add has completed, as journaling needs the domain's
        // record.
        bool ok = Completes([&](auto cb) { Manager::AddDomain(d, cb); }) && Completes([&](auto cb) {
                    m->SignalEnumerator(FileProvider::kWorkingSetContainerItemIdentifier, cb);
                  });
        auto listed = std::make_shared<std::promise<bool>>();
        auto f = listed->get_future();
        Manager::GetDomains([listed, id = d.Identifier()](std::vector<Domain> all, MaybeError) {
          bool mine = false;
          // Other threads add and remove their domains meanwhile, so only this thread's own entry
          // is predictable.
          for (const auto& x : all) mine |= x.Identifier() == id;
          listed->set_value(mine);
        });
        ok = ok && f.get();
        // The last round skips the removal, leaving one domain per thread for the final count of
        // 6.
        if (r + 1 < kRounds) ok = ok && Completes([&](auto cb) { Manager::RemoveDomain(d, cb); });
        if (ok) done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each round counts only if all its steps succeeded: 6 * 15 = 90.
  EXPECT_EQ(done.load(), kThreads * kRounds);
  auto p = std::make_shared<std::promise<std::size_t>>();
  auto f = p->get_future();
  Manager::GetDomains([p](std::vector<Domain> all, MaybeError) { p->set_value(all.size()); });
  EXPECT_EQ(f.get(), static_cast<std::size_t>(kThreads));
  ::unsetenv(FileProvider::kStoreVariable);
}

}  // namespace
