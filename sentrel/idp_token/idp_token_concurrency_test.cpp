#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "sentrel/idp_token/fixture_test.h"

namespace sentrel::idp_token {
namespace {

using namespace testing_fixture;

TEST(IdpTokenConcurrencyTest, ConcurrentMissesShareOneFetch) {
  Fixture f;
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::atomic<int> ok{0};
  f.loader->during = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  std::string t = Token(&K1(), Claims0());
  std::vector<std::thread> ths;
  for (int i = 0; i < kThreads; ++i)
    ths.emplace_back([&] {
      go.arrive_and_wait();
      if (f.parser->Parse(t)) ++ok;
    });
  for (auto& th : ths) th.join();
  EXPECT_EQ(ok, kThreads);
  EXPECT_EQ(f.loader->fetches, 1);
}

}  // namespace
}  // namespace sentrel::idp_token
