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

// The verification contexts of a key are shared out one per check at a time: threads checking
// good and forged tokens of every algorithm at once each get their own verdict.
TEST(IdpTokenConcurrencyTest, ParallelChecksOfOneKeyKeepTheirVerdicts) {
  Fixture f(std::chrono::seconds(30));
  std::vector<std::pair<std::string, bool>> tokens;
  for (std::string alg : {"RS256", "RS384", "RS512"}) {
    tokens.emplace_back(Token(&K1(), Claims0(), {{"alg", alg}, {"kid", "k1"}}), true);
    tokens.emplace_back(Token(&K2(), Claims0(), {{"alg", alg}, {"kid", "k1"}}), false);
  }
  ASSERT_EQ(f.Fail(tokens[0].first), "ok");
  constexpr int kThreads = 8, kEach = 30;
  std::latch go(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ths;
  for (int i = 0; i < kThreads; ++i)
    ths.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) {
        const auto& [token, good] = tokens[static_cast<std::size_t>(i + k) % tokens.size()];
        if (bool(f.parser->Parse(token)) != good) ++wrong;
      }
    });
  for (auto& th : ths) th.join();
  EXPECT_EQ(wrong, 0);
}

// A flood of tokens naming key ids the issuer never published costs one fetch per interval,
// not one per token: each waits for the next fetch the interval allows, shared with all others
// waiting, and is refused by it. Valid tokens are answered from the cache throughout, without
// waiting.
TEST(IdpTokenConcurrencyTest, UnknownKeyIdsCostOneFetchPerInterval) {
  const auto interval = std::chrono::milliseconds(200);
  Fixture f(interval);
  const std::string valid = Token(&K1(), Claims0());
  ASSERT_EQ(f.Fail(valid), "ok");
  ASSERT_EQ(f.loader->fetches, 1);
  constexpr int kThreads = 8, kEach = 5;
  std::latch go(kThreads);
  std::atomic<int> refused{0}, validOk{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ths;
  for (int i = 0; i < kThreads; ++i)
    ths.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int j = 0; j < kEach; ++j) {
        json h = {{"alg", "RS256"}, {"kid", "forged-" + std::to_string(i) + "-" + std::to_string(j)}};
        const std::string forged = Token(&K1(), Claims0(), h);
        EXPECT_FALSE(f.parser->TryParse(forged).has_value()) << "needs a fetch: left to Parse";
        if (!f.parser->Parse(forged)) ++refused;
        auto quick = f.parser->TryParse(valid);
        if (quick && *quick) ++validOk;
      }
    });
  for (auto& th : ths) th.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused, kThreads * kEach);
  EXPECT_EQ(validOk, kThreads * kEach);
  const int allowed = 2 + static_cast<int>(took / interval);
  EXPECT_LE(f.loader->fetches, allowed) << "one fetch per interval at most";
}

// TryParse leaves the waiting to its caller: it answers from the cache, and gives nothing when
// a fetch is due or under way; Parse waits for the fetch in flight, but not for ever.
TEST(IdpTokenConcurrencyTest, TryParseNeverWaitsAndParseWaitsBounded) {
  Fixture f(std::chrono::seconds(0), std::chrono::milliseconds(100));
  const std::string valid = Token(&K1(), Claims0());
  EXPECT_FALSE(f.parser->TryParse(valid).has_value()) << "keys not fetched yet";
  EXPECT_EQ(f.loader->fetches, 0);
  std::latch inFetch(1), release(1);
  f.loader->during = [&] {
    inFetch.count_down();
    release.wait();
  };
  std::thread fetcher([&] { EXPECT_EQ(f.Fail(valid), "ok"); });
  inFetch.wait();
  EXPECT_FALSE(f.parser->TryParse(valid).has_value()) << "a fetch is in flight";
  auto start = std::chrono::steady_clock::now();
  auto r = f.parser->Parse(valid);  // waits for the hung fetch, then gives up
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  release.count_down();
  fetcher.join();
  auto cached = f.parser->TryParse(valid);
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(*cached);
}

}  // namespace
}  // namespace sentrel::idp_token
