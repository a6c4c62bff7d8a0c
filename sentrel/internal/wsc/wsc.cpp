/*
 * Serves a long poll: a request is either answered at once or parked as a Hold until its timer
 * fires or the service stops. Every answer carries the same EventsInfo, so the caller learns the
 * timestamp to send next time. The mutex guards info_, stopped_ and held_, and is released before
 * a reply is completed, because the reply callback takes it again through GetEventsInfo. Stop sets
 * stopped_ and empties held_ in one locked step, so a request is either woken by it or sees the
 * flag.
 */
#include "sentrel/internal/wsc/wsc.h"

#include <unistd.h>

#include <charconv>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sentrel/internal/http/reply/reply.h"
#include "sentrel/internal/log/log.h"
#include "sentrel/internal/log/logfmt.h"
#include "sentrel/internal/module/loop.h"

namespace sentrel::wsc {

namespace {
nlohmann::json ToJSON(const EventsInfo& e) {
  nlohmann::json events = nlohmann::json::object();
  for (const auto& [k, v] : e.LastEvents) events[k] = v;
  return {{"lastEvents", std::move(events)}, {"timestamp", e.Timestamp}};
}

// The reply of every request. In this service nothing publishes events, so the map is empty
// and the text is made directly; the JSON tree is built only for a map with entries.
void ReplyEvents(http::ResponseWriter& w, const EventsInfo& e) {
  if (!e.LastEvents.empty()) {
    reply::JSON(w, ToJSON(e));
    return;
  }
  std::string body = "{\"lastEvents\":{},\"timestamp\":";
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room here.
  char num[24];
  body.append(num, std::to_chars(num, num + sizeof num, e.Timestamp).ptr);
  body.push_back('}');
  reply::DataOwned(w, 200, std::move(body));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// A parked request. held_ owns it while it waits; the timer's handler has only a weak pointer to
// it.
struct Manager::Hold {
  std::shared_ptr<http::DeferredReply> reply;
  std::unique_ptr<boost::asio::steady_timer> timer;
};

Manager::Manager() { info_.Timestamp = NowSeconds(); }

Result<std::shared_ptr<Manager>> Manager::NewManager(http::Router& router) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Manager> m(new Manager());
  // The route does not keep the manager alive; once it is gone, the handler does nothing.
  std::weak_ptr<Manager> weak = m;
  router
      .Handle("/api/monitoring/v1/wsc_events",
              [weak](http::ResponseWriter& w, http::Request& r) {
                if (auto self = weak.lock()) self->HandleGetWSCEvent(w, r);
              })
      .Methods({"GET"})
      .Queries({"timeout", "timestamp"});
  return m;
}

EventsInfo Manager::GetEventsInfo() const {
  std::lock_guard lk(mu_);
  return info_;
}

std::size_t Manager::Held() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

void Manager::HandleGetWSCEvent(http::ResponseWriter& w, http::Request& r) {
  const auto& root = log::Root();
  using std::chrono::nanoseconds;
  nanoseconds timeout{};
  const std::string timeoutText = r.QueryValue("timeout");
  // A unit is required except for a plain 0: "30s" is read, while "30" is logged and becomes 60
  // seconds.
  if (Err e = log::ParseDuration(timeoutText, timeout)) {
    root.Info("handleGetWSCEvent. failed to get timeout from request. use default ",
              {{"default timeout", kDefaultTimeout}, {"error", e}, {"timeout var", timeoutText}});
    timeout = kDefaultTimeout;
  }
  // The hold is bounded so that no caller can keep a request (and the shutdown) waiting
  // for hours.
  if (timeout > kMaxTimeout) timeout = kMaxTimeout;

  int64_t stamp = 0;
  const std::string stampText = r.QueryValue("timestamp");
  {
    const char* b = stampText.data();
    const char* e = b + stampText.size();
    const char* digits = b;
    // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
    if (digits != e && *digits == '+') ++digits;
    auto [p, ec] = std::from_chars(digits, e, stamp);
    // The whole text must be a number: "12x" stops before the end and is refused. Text that is
    // refused counts as 0, which is older than the service's timestamp, so the request is answered
    // at once.
    if (stampText.empty() || ec != std::errc() || p != e || (digits != b && digits == e)) {
      // Goes into the log line only: the nearest limit for a number out of range, else 0.
      int64_t produced = ec == std::errc::result_out_of_range ? (stampText[0] == '-' ? INT64_MIN : INT64_MAX) : 0;
      if (!stampText.empty()) {
        std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        root.Info("handleGetWSCEvent -  timestamp is not defined",
                  {{"stampTime", produced},
                   {"timestampErr", Err::New("strconv.ParseInt: parsing \"" + stampText + "\": " + why)}});
      }
      stamp = 0;
    }
  }

  int64_t current;
  bool stopped;
  {
    std::lock_guard lk(mu_);
    current = info_.Timestamp;
    stopped = stopped_;
  }
  // With a service timestamp of 1000, a caller at 999 is behind and gets its answer now; one at
  // 1000 is up to date and may be held.
  if (timeout < std::chrono::seconds(1) || stamp < current) {
    root.Info("handleGetWSCEvent. Timeout < 1s or events timestamp expired - report exisiting events",
              {{"timeout", timeout}, {"timestamp", stamp}});
    ReplyEvents(w, GetEventsInfo());
    return;
  }
  if (stopped || !r.Executor()) {
    // After the stop no request is held: the shutdown must not wait for it.
    root.Info("handleGetWSCEvent: poll is stopped - stop signal received");
    ReplyEvents(w, GetEventsInfo());
    return;
  }

  root.Info("handleGetWSCEvent. Long poll started", {{"timeout", timeout}});
  auto hold = std::make_shared<Hold>();
  hold->reply = w.Defer();
  hold->timer = std::make_unique<boost::asio::steady_timer>(r.Executor(), timeout);
  {
    std::lock_guard lk(mu_);
    // Stop may have run since the first check. It has then already emptied held_, and a request
    // added now would not be woken by it.
    if (stopped_) {
      stopped = true;
    } else {
      held_.insert(hold);
    }
  }
  if (stopped) {
    hold->reply->Complete([this](http::ResponseWriter& hw) {
      log::Root().Info("handleGetWSCEvent: poll is stopped - stop signal received");
      ReplyEvents(hw, GetEventsInfo());
    });
    return;
  }
  // The hold owns the timer and the timer keeps its handler, so a shared pointer here would make
  // the hold keep itself alive.
  std::weak_ptr<Hold> weakHold = hold;
  hold->timer->async_wait([this, weakHold](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by the stop, which answers itself
    auto h = weakHold.lock();
    if (!h) return;
    {
      std::lock_guard lk(mu_);
      // Taken out before the reply completes, so Held() no longer counts a request whose caller
      // has its answer.
      held_.erase(h);
    }
    h->reply->Complete([this](http::ResponseWriter& hw) {
      log::Root().Info("handleGetWSCEvent: poll is stopped by timeout");
      ReplyEvents(hw, GetEventsInfo());
    });
  });
}

void Manager::Stop() {
  std::unordered_set<std::shared_ptr<Hold>> held;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // The set is moved out so that the replies can be completed without the lock. With stopped_
    // set, no new hold gets in.
    held.swap(held_);
  }
  for (const auto& h : held) {
    h->reply->Complete([this](http::ResponseWriter& hw) {
      log::Root().Info("handleGetWSCEvent: poll is stopped - stop signal received");
      ReplyEvents(hw, GetEventsInfo());
    });
    // The timer belongs to its connection's executor; it is cancelled there.
    auto* timer = h->timer.get();
    // The captured pointer keeps the hold, and with it the timer, alive until the cancel has run.
    boost::asio::post(timer->get_executor(), [h] { h->timer->cancel(); });
  }
}

void Manager::Loop(sync::Latch& exit) {
  module::WaitThenClose(
      exit, {"Panic on wsc handler loop", "WSC handler loop: break signal received", "WSC handler loop: finished loop"},
      [this] { Stop(); });
}

}  // namespace sentrel::wsc
