/*
 * Runs the long-poll route against a real timer loop on a second thread and checks when each
 * request is answered, with what body and with which log lines. Start plays the server: it passes
 * the request through the router on the test's thread, and a future tells when the reply is
 * complete. The tests cover the immediate answers, the time-out and the stop.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "sentrel/internal/log/log.h"
#include "sentrel/internal/wsc/wsc.h"

namespace sentrel::wsc {
namespace {

using namespace std::chrono_literals;

// Log lines arrive from the test's thread, the timer thread and the thread running Loop, hence the
// mutex.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  int Count(std::string_view n) {
    std::lock_guard lk(mu);
    int c = 0;
    for (auto& l : all) c += l.find(n) != std::string::npos;
    return c;
  }
};

class WscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputs({log::NewLineOutput(
                        [this](std::string_view s) {
                          std::lock_guard lk(lines_.mu);
                          lines_.all.emplace_back(s);
                        },
                        false)},
                    log::Level::Info);
    mgr_ = *Manager::NewManager(router_);
    io_ = std::thread([this] { ioc_.run(); });
  }
  // The timer thread is joined before the log output is removed, because its handlers still write
  // to lines_ through that output.
  void TearDown() override {
    work_.reset();
    ioc_.stop();
    io_.join();
    log::SetOutputs({}, log::Level::Info);
  }

  // Kept behind a pointer because the completion callback stores the address of done, so a Call
  // must not move. The future is made from the promise and has to be declared after it.
  struct Call {
    std::unique_ptr<http::ResponseWriter> w = std::make_unique<http::ResponseWriter>();
    std::promise<void> done;
    std::future<void> fut = done.get_future();
  };
  std::unique_ptr<Call> Start(const std::string& target) {
    auto c = std::make_unique<Call>();
    http::Request r("GET", target);
    r.SetExecutor(ioc_.get_executor());
    c->w->SetOnComplete([p = &c->done] { p->set_value(); });
    router_.ServeHTTP(*c->w, r);
    // Tells the writer that the handler is through, so a reply that was not deferred can complete.
    c->w->HandlerReturned();
    return c;
  }
  std::string Expected() const {
    return R"({"lastEvents":{},"timestamp":)" + std::to_string(mgr_->GetEventsInfo().Timestamp) + "}";
  }
  // A caller with this timestamp is up to date, which is what lets a request be held.
  std::string Now() const { return std::to_string(mgr_->GetEventsInfo().Timestamp); }

  http::Router router_;
  std::shared_ptr<Manager> mgr_;
  boost::asio::io_context ioc_;
  // Keeps run() from returning while no timer is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread io_;
  Lines lines_;
};

TEST_F(WscTest, AnsweredAtOnce) {
  struct Case {
    std::string query;
    const char* line;
  };
  // The rows with a zero or old timestamp are answered for that reason, those with Now() for a
  // time-out below one second. The last row lacks a unit, so it falls back to 60 seconds and is
  // still answered at once, as its timestamp is 0.
  const Case cases[] = {
      {"timeout=30s&timestamp=0", "Timeout < 1s or events timestamp expired"},
      {"timeout=500ms&timestamp=" + Now(), "Timeout < 1s or events timestamp expired"},
      {"timeout=0&timestamp=" + Now(), "Timeout < 1s"},
      {"timeout=-5s&timestamp=" + Now(), "Timeout < 1s"},
      {"timeout=30s&timestamp=abc", "timestamp is not defined"},
      {"timeout=30s&timestamp=", "Timeout < 1s or events timestamp expired"},
      {"timeout=30&timestamp=0", "failed to get timeout from request. use default "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Several rows log the same line, so the growth of the count is checked and not its value.
    int before = lines_.Count(c.line);
    auto call = Start("/api/monitoring/v1/wsc_events?" + c.query);
    ASSERT_EQ(call->fut.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(call->w->Status(), 200);
    EXPECT_EQ(call->w->Body(), Expected());
    EXPECT_EQ(call->w->Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(lines_.Count(c.line), before + 1);
  }
  EXPECT_EQ(lines_.Count(" default timeout=1m0s error=\"time: missing unit in duration \\\"30\\\"\" timeout var=30\n"),
            1);
  // Only "abc" is logged this way; an empty timestamp is taken as 0 without a word.
  EXPECT_EQ(lines_.Count("stampTime=0 timestampErr="), 1);
}

TEST_F(WscTest, MissingQueryKeyIsNotThisRoute) {
  http::Request r("GET", "/api/monitoring/v1/wsc_events?timeout=30s");
  http::ResponseWriter w;
  router_.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 404);
}

TEST_F(WscTest, HeldUntilTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  auto call = Start("/api/monitoring/v1/wsc_events?timeout=1s&timestamp=" + Now());
  // Start returns after the handler has run on this thread, so the hold is already in the set.
  EXPECT_EQ(mgr_->Held(), 1u);
  ASSERT_EQ(call->fut.wait_for(3s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(call->w->Body(), Expected());
  EXPECT_EQ(mgr_->Held(), 0u);
  EXPECT_EQ(lines_.Count("poll is stopped by timeout"), 1);
}

TEST_F(WscTest, StopWakesHeldAndLaterRequestsAnswerAtOnce) {
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 3; ++i) {
    // An hour is cut to the cap, and the stop ends it long before that anyway.
    calls.push_back(Start("/api/monitoring/v1/wsc_events?timeout=1h&timestamp=" + Now()));
  }
  EXPECT_EQ(mgr_->Held(), 3u);
  sync::Latch exit;
  std::thread loop([&] { mgr_->Loop(exit); });
  exit.Close();
  // Once the thread is joined, Stop has run to its end.
  loop.join();
  for (auto& c : calls) {
    ASSERT_EQ(c->fut.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(c->w->Body(), Expected());
  }
  // Counted before the late request, which logs the same line.
  EXPECT_EQ(lines_.Count("poll is stopped - stop signal received"), 3);
  EXPECT_EQ(lines_.Count("WSC handler loop: break signal received"), 1);
  EXPECT_EQ(lines_.Count("WSC handler loop: finished loop"), 1);
  // After the stop nothing is held any more.
  auto late = Start("/api/monitoring/v1/wsc_events?timeout=1h&timestamp=" + Now());
  // Its time-out and timestamp would allow a hold; the stop flag alone makes it answer now.
  ASSERT_EQ(late->fut.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(mgr_->Held(), 0u);
}

}  // namespace
}  // namespace sentrel::wsc
