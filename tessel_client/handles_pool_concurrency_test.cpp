// The handle pool under many borrowers: the limit holds, nobody stays blocked, and an abort
// ends the running transfers while later borrowers wait and then proceed.
#include <atomic>
#include <set>
#include <thread>

#include "tessel_client/connection.h"
#include "tessel_client/error_codes.h"
#include "tessel_client/jex_exception.h"
#include "tessel_client/requests.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using testpeers::agent::Rule;
using namespace std::chrono_literals;

// Twelve threads each borrow and return a handle 200 times from a pool of three while the main
// thread keeps aborting. A borrower left waiting would show as a join that does not return.
TEST(HandlesPoolConcurrencyTest, LimitHoldsAndEveryBorrowerGetsAHandle) {
  CurlHandlesPool pool(3);
  std::atomic<int> inUse{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto h = pool.BorrowHandle();
        int now = ++inUse;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once the maximum is stored or another
        // thread has stored one at least as large. With now 3 and most 2, one successful exchange
        // leaves 3.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Counted down before the handle goes back. The other way round, the next borrower could
        // count itself while this thread is still counted, and most could reach 4 with only three
        // handles out.
        --inUse;
        // Every seventh round, starting with i = 0, drops its handle: 29 of the 200. The pool
        // therefore has to make new handles during the run as well as reuse old ones.
        pool.PutHandleBack(h, i % 7 != 0);
      }
      ++done;
    });
  }
  // Aborts with nothing or something in use must never leave a borrower waiting for ever.
  for (int i = 0; i < 50; ++i) {
    pool.AbortRunningRequests();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_LE(pool.Idle(), 3u);
  EXPECT_FALSE(pool.AbortPending());
}

TEST(HandlesPoolConcurrencyTest, UnknownHandleIsRefused) {
  testing::LogRecorder log(1);
  CurlHandlesPool pool(1);
  // The shared pointer carries its own cleanup, so the refused handle is still freed when the test
  // ends.
  CurlHandlesPool::Handle stranger(curl_easy_init(), curl_easy_cleanup);
  pool.PutHandleBack(stranger, true);
  EXPECT_TRUE(log.Has("an attempt to put back a cURL's handle which wasn't borrowed"));
  // Asking for reuse does not make the pool adopt a handle it did not lend.
  EXPECT_EQ(pool.Idle(), 0u);
}

class AbortTest : public testing::AgentTest {};

TEST_F(AbortTest, AbortedTransfersEndWithTheirCodeAndLaterBorrowersProceed) {
  // A limit of 4 leaves one handle free beside the three slow transfers, so later borrowers are
  // held up by the abort and not by the limit.
  auto c = CreateJexConnection("", 4);
  Agent().Script("GET", "/api/agent/v1/id", Rule{.delay = 3s, .times = 3});
  std::atomic<int> aborted{0};
  std::vector<std::thread> slow;
  std::vector<std::chrono::steady_clock::time_point> ended(3);
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it. Each thread writes its own
    // preallocated element of ended, and the main thread reads them after joining.
    slow.emplace_back([&, i] {
      try {
        (void)c->Perform(CreateServerIdRequest("t"));
      } catch (const JexErrorException& e) {
        if (e.Code() == kAborted) ++aborted;
      }
      ended[i] = std::chrono::steady_clock::now();
    });
  }
  // The abort must find all three transfers at the agent; sent earlier, it could miss one that had
  // not yet borrowed its handle.
  ASSERT_TRUE(Agent().WaitFor("GET", "/api/agent/v1/id", 3));
  auto t0 = std::chrono::steady_clock::now();
  c->AbortRunningRequests();
  // Two later borrowers wait for the three, then both run: the drained abort wakes them all.
  std::string second;
  std::thread other([&] { second = c->Perform(CreateEnvRequest()); });
  std::string env = c->Perform(CreateEnvRequest());
  auto envAt = std::chrono::steady_clock::now();
  other.join();
  for (auto& t : slow) t.join();
  EXPECT_EQ(aborted.load(), 3);
  // The bound is below the 3 s delay, so simply waiting out the slow replies would fail here.
  EXPECT_LT(envAt - t0, 2500ms) << "the abort is noticed at the next progress call";
  for (auto e : ended) EXPECT_LE(e, envAt);
  EXPECT_NE(env.find("tempDirectory"), std::string::npos);
  EXPECT_NE(second.find("tempDirectory"), std::string::npos);
  // The abort is over: new transfers run normally.
  EXPECT_NE(c->Perform(CreateEnvRequest()).find("tempDirectory"), std::string::npos);
}

TEST_F(AbortTest, ManyCallersShareTheLimitedHandles) {
  auto c = CreateJexConnection("", 2);
  // The delay makes the calls of the eight threads overlap and compete for the two handles.
  Agent().Script("GET", "/api/agent/v1/env", Rule{.delay = 20ms});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i)
        if (c->Perform(CreateEnvRequest()).find("tempDirectory") != std::string::npos) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  // Repeated connection numbers collapse in the set, so 32 requests over two kept-alive
  // connections leave two entries.
  std::set<uint64_t> connections;
  for (const auto& r : Agent().Requests("GET", "/api/agent/v1/env")) connections.insert(r.connection);
  EXPECT_LE(connections.size(), 2u) << "never more handles, so never more connections, than the limit";
}

}  // namespace
}  // namespace tessel
