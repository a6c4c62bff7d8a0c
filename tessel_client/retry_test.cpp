// The retry engine: what it retries, how long it pauses, what it throws when it gives up.
#include "tessel_client/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "tessel_client/connection.h"
#include "tessel_client/error_codes.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/testing/agent_fixture.h"

namespace tessel {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the exception for a failed HTTP reply. The domain is given only inside the JSON body, so
// the retry rules see it just as far as the exception has read it from there. `retry_after_ms`
// stays 0 unless a test wants the reply to ask for a pause.
JexErrorException HttpFailure(uint32_t status, const std::string& domain, int64_t retry_after_ms = 0) {
  JexResponse r;
  r.status = status;
  r.requestText = "GET /x";
  r.body = "{\"domain\":\"" + domain + "\",\"code\":\"C\"}";
  r.headers = {"Content-Type: application/json"};
  r.retryAfterMs = retry_after_ms;
  return JexErrorException(r);
}

struct Outcome {
  int attempts = 0;
  uint32_t code = 0;
  int64_t ms = 0;
};

// Drives WithRetries with a registry of its own and turns the result into numbers. The code is 0
// if `fail` returns; an exception other than JexErrorException passes through CodeOf and leaves
// this helper too.
Outcome Repeat(const std::function<void()>& fail, RetryPolicy policy) {
  CancellableWaitingRegistry registry;
  Outcome run;
  auto t0 = Clock::now();
  // The count goes up before `fail` can throw, so failing attempts are counted as well.
  run.code = testing::CodeOf([&] { WithRetries([&] { ++run.attempts, fail(); }, policy, registry); });
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  return run;
}

// The quickest of three runs: a thread stalled by a loaded machine slows one run, a wrong pause
// every one.
Outcome Quickest(const std::function<void()>& fail, RetryPolicy policy) {
  Outcome best = Repeat(fail, policy);
  for (int i = 0; i < 2; ++i) {
    Outcome run = Repeat(fail, policy);
    // The whole run is copied, so the attempts and the code belong to the same run as the time.
    if (run.ms < best.ms) best = run;
  }
  return best;
}

TEST(RetryTest, BuiltInRulesRetryOnlyTransientFailures) {
  struct Case {
    const char* name;
    JexErrorException error;
    bool retryable;
  };
  // The 503 rows show that the domain must match AGENT_CORE exactly, letter case included. With
  // that domain 500 and 503 are retried while 501 and 505 are not; a 429 is retried here even with
  // the domain IDP.
  const Case cases[] = {
      {"connection", JexErrorException(kConnectionError, ""), true},
      {"protocol", JexErrorException(kProtocolError, ""), true},
      {"agent 503", HttpFailure(503, "AGENT_CORE"), true},
      {"agent 500", HttpFailure(500, "AGENT_CORE"), true},
      {"other 503", HttpFailure(503, "IDP"), false},
      {"empty domain 503", HttpFailure(503, ""), false},
      {"case differs", HttpFailure(503, "agent_core"), false},
      {"agent 501", HttpFailure(501, "AGENT_CORE"), false},
      {"agent 505", HttpFailure(505, "AGENT_CORE"), false},
      {"429 any domain", HttpFailure(429, "IDP"), true},
      {"404", HttpFailure(404, "AGENT_CORE"), false},
      {"internal, no status", JexErrorException(kInternalError, ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.error), c.retryable) << c.name;
}

TEST(RetryTest, GivingUpTellsConnectionErrorsApartAndKeepsOtherErrors) {
  // A connection error that outlives the budget becomes the summary; code 13 stays itself.
  Outcome conn = Repeat([] { throw JexErrorException(kConnectionError, "down"); }, {600});
  EXPECT_EQ(conn.code, kConnectionError);
  EXPECT_EQ(conn.attempts, 3);  // pauses of 500 and 100 ms, then the budget is spent
  try {
    CancellableWaitingRegistry registry;
    // With a budget of 0 the operation still runs once but gets no retry, and the summary, with
    // its closing newline, takes the place of "down".
    WithRetries([] { throw JexErrorException(kConnectionError, "down"); }, {0}, registry);
    FAIL();
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.Message(), "operation failed after 0 ms, 0 retries\n");
  }
  // One pause uses up the 100 ms, hence two attempts; unlike the connection error above, this one
  // must come out with its own code.
  Outcome protocol = Repeat([] { throw JexErrorException(kProtocolError, ""); }, {100});
  EXPECT_EQ(protocol.code, kProtocolError);
  EXPECT_EQ(protocol.attempts, 2);

  try {
    CancellableWaitingRegistry registry;
    // A 404 is not retryable, so the error must arrive as it was thrown, status and domain intact,
    // however much budget is left.
    WithRetries([] { throw HttpFailure(404, "AGENT_CORE"); }, {15000}, registry);
    FAIL();
  } catch (const JexErrorException& e) {
    EXPECT_EQ(e.HttpStatus(), 404u);
    EXPECT_EQ(e.Domain(), "AGENT_CORE");
  }
}

TEST(RetryTest, NonRetryableErrorsAndForeignExceptionsLeaveAtOnceWithoutALine) {
  testing::LogRecorder log;
  Outcome run = Quickest([] { throw HttpFailure(503, "IDP"); }, {15000});
  EXPECT_EQ(run.attempts, 1);
  EXPECT_EQ(run.code, kServerError);
  EXPECT_LT(run.ms, 100);
  int attempts = 0;
  CancellableWaitingRegistry registry;
  // CodeOf catches only JexErrorException, so this case calls WithRetries directly: a foreign
  // exception must come out with its own type after one attempt.
  EXPECT_THROW(WithRetries([&] { ++attempts, throw std::bad_alloc(); }, {15000}, registry), std::bad_alloc);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RetryTest, PredicateDecidesOnlyWhatTheRulesDoNotAndOnlyWithinTheBudget) {
  struct Seen {
    int calls = 0;
    uint32_t status = 0;
  } seen;
  // The lambda captures nothing so that it converts to a plain function pointer; it reaches `seen`
  // through the policy's user pointer. Returning 1 asks for a retry.
  RetryPolicy policy{300,
                     [](const jex_error_t* e, int64_t, void* user) -> uint8_t {
                       auto* s = static_cast<Seen*>(user);
                       ++s->calls;
                       s->status = e->http_status;
                       return 1;
                     },
                     &seen};
  // A 501 falls outside the built-in rules even with the agent's domain, which is why the
  // predicate gets asked here.
  Outcome run = Repeat([] { throw HttpFailure(501, "AGENT_CORE"); }, policy);
  EXPECT_EQ(run.attempts, 2);  // one pause of 300 ms uses the whole budget
  EXPECT_EQ(seen.calls, 1);    // not asked once the budget is spent
  EXPECT_EQ(seen.status, 501u);

  // Assigning in place keeps the address that `policy` already holds.
  seen = {};
  // The built-in rules retry this failure by themselves, so the predicate has nothing to decide,
  // although a retry does take place.
  Repeat([] { throw HttpFailure(503, "AGENT_CORE"); }, policy);
  EXPECT_EQ(seen.calls, 0);
}

TEST(RetryTest, HugeRetryAfterNeitherWrapsNorOutrunsTheBudget) {
  // A server asking for "wait for ever" is held to the budget, and the pause is not zero.
  Outcome run = Quickest([] { throw HttpFailure(503, "AGENT_CORE", std::numeric_limits<int64_t>::max()); }, {300});
  EXPECT_EQ(run.attempts, 2);
  // The lower bound catches a pause that overflowed to zero or below, the upper one a pause that
  // outlasts the budget.
  EXPECT_GE(run.ms, 300);
  EXPECT_LT(run.ms, 600);

  EXPECT_EQ(RetryAfterToMs(7), 7000);
  EXPECT_EQ(RetryAfterToMs(0), 0);
  EXPECT_EQ(RetryAfterToMs(-5), 0);
  // A tenth of the maximum, taken as seconds and multiplied by 1000, would be about 100 times what
  // int64_t can hold, so the result stops at the maximum.
  EXPECT_EQ(RetryAfterToMs(std::numeric_limits<int64_t>::max() / 10), std::numeric_limits<int64_t>::max());
}

TEST(RetryTest, SuccessAfterRetriesLogsEachRetry) {
  // Level 1 is enough to receive the warn line checked below.
  testing::LogRecorder log(1);
  int attempts = 0;
  CancellableWaitingRegistry registry;
  WithRetries(
      [&] {
        if (++attempts < 2) throw JexErrorException(kConnectionError, "down");
      },
      {15000}, registry);
  EXPECT_EQ(attempts, 2);
  ASSERT_EQ(log.Lines().size(), 1u);
  // The elapsed time differs from run to run, so the text is checked in two pieces around that
  // number.
  EXPECT_NE(log.Lines()[0].find("level=warn; message=retrying operation after "), std::string::npos);
  EXPECT_NE(log.Lines()[0].find(" ms, attempt 1, reason "), std::string::npos);
}

}  // namespace
}  // namespace tessel
