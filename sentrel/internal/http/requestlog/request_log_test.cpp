/*
 * Tests the request log from its limiter up to whole requests passed through the middleware. Times
 * are given by hand, either as arguments to CanLog or through the clock passed to MiddlewareWith,
 * so no test waits for a window to pass. The middleware tests capture log text in a Lines object,
 * run the wrapped handler, then call HandlerReturned before they look at the processed line. Log
 * outputs are shared by the process, so each of these tests installs its own and clears them at
 * the end.
 */
#include "sentrel/internal/http/requestlog/request_log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sentrel::log {
namespace {

using namespace std::chrono;
using SteadyTp = steady_clock::time_point;

TEST(LogLimiter, TenPerBurstThenSilentUntilAPauseOverTheWindow) {
  LogLimiter l;
  SteadyTp t{seconds(1000)};
  // Ten calls one second apart use up the default limit of ten; the next one, at 10 s, is refused.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.CanLog(t + seconds(i))) << i;
  EXPECT_FALSE(l.CanLog(t + seconds(10)));
  // Requests every 30 s keep it silent: the time counted is the previous request's.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(l.CanLog(t + seconds(10 + 30 * i)));
  // Exactly 60 s is not enough; more than 60 s starts a new burst.
  SteadyTp last = t + seconds(160);
  // The previous refused call was at 160 s, so this one at 220 s is exactly one window later and
  // is refused. It still moves the remembered time to 220 s, which is why the next call is placed
  // at 281 s, 61 s later, and not just past 220 s.
  EXPECT_FALSE(l.CanLog(last + seconds(60)));
  EXPECT_TRUE(l.CanLog(last + seconds(121)));
}

// The 10000 paths arrive 1 ms apart, ten seconds in all, so no entry becomes idle long enough to
// be swept. Once 100 paths are held, each new one is refused instead of added.
TEST(LimiterTable, StaysBoundedUnderEverNewPaths) {
  LimiterTable table(100, seconds(60));
  SteadyTp t{seconds(5000)};
  for (int i = 0; i < 10000; ++i) {
    table.CanLog("/api/monitoring/x" + std::to_string(i), t + milliseconds(i));
    ASSERT_LE(table.Size(), 100u);
  }
  // Idle entries go once the window has passed, so a new path is logged again.
  EXPECT_TRUE(table.CanLog("/api/monitoring/fresh", t + seconds(200)));
  // The sweep drops the old entries before the fresh path is added, so one entry remains; the
  // bound leaves a little slack.
  EXPECT_LE(table.Size(), 2u);
}

// Collects each written log line. The installed output keeps a pointer to this object, so the
// outputs must be cleared before it is destroyed, and it must not be moved meanwhile.
struct Lines {
  std::vector<std::string> all;
  void Install(Level lvl = Level::Info) {
    SetOutputs({NewLineOutput([this](std::string_view l) { all.emplace_back(l); }, false)}, lvl);
  }
  // Counts the lines that contain the text, not its occurrences, so a line holding it twice counts
  // once.
  int Count(std::string_view needle) const {
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](auto& l) { return l.find(needle) != std::string::npos; }));
  }
};

TEST(RequestLogMiddleware, RequestIdLoggerAndProcessedLine) {
  Lines lines;
  lines.Install();
  LimiterTable table;
  SteadyTp now{seconds(100)};
  auto h = MiddlewareWith(
      [](http::ResponseWriter& w, http::Request& r) {
        // This line carries the url, method and request id only if the middleware stored its
        // logger in the context before calling the handler.
        GetFromContext(r).Info("inside");
        EXPECT_FALSE(w.Write("chunk1"));
        EXPECT_FALSE(w.Write("chunk2"));
      },
      &table, [&] { return now; });
  // The query is left out of the expected url field, because the middleware logs the decoded path
  // alone.
  http::Request r("GET", "/api/monitoring/v1/x?q=1");
  r.Header().Set("X-Request-ID", "rid-1");
  r.Header().Set("User-Agent", "ua test");
  r.SetRemoteAddr("127.0.0.1:5555");
  http::ResponseWriter w;
  h(w, r);
  // The processed line is written by the callback given to OnFinish, so the reply has to be
  // finished before the lines are counted.
  w.HandlerReturned();
  ASSERT_EQ(lines.all.size(), 3u);
  EXPECT_NE(lines.all[0].find("msg=\"HTTP request received\" url=/api/monitoring/v1/x method=GET request_id=rid-1 "
                              "remote_addr=127.0.0.1:5555 user_agent=\"ua test\""),
            std::string::npos)
      << lines.all[0];
  EXPECT_NE(lines.all[1].find("msg=inside url=/api/monitoring/v1/x method=GET request_id=rid-1\n"), std::string::npos);
  EXPECT_NE(lines.all[2].find("msg=\"HTTP request processed\" url=/api/monitoring/v1/x method=GET request_id=rid-1 "
                              "status_code=200 duration="),
            std::string::npos);
  EXPECT_NE(lines.all[2].find(" response_body=chunk2\n"), std::string::npos);

  // Without a request id one is made: a v4 UUID.
  http::Request r2("GET", "/api/monitoring/v1/y");
  http::ResponseWriter w2;
  h(w2, r2);
  // The middleware puts the id it made into the request's own headers, where later handlers can
  // read it.
  auto id = std::string(r2.Header().Get("X-Request-ID"));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The variant bits make the top of this digit binary 10, leaving 8, 9, a or b; the digit tested
  // before it is the version.
  EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
  SetOutputs({}, Level::Info);
}

TEST(RequestLogMiddleware, EleventhRequestWithinAMinuteIsNotLogged) {
  Lines lines;
  lines.Install();
  LimiterTable table;
  // The clock stands still, so all eleven requests fall into one burst.
  SteadyTp now{seconds(100)};
  auto h =
      MiddlewareWith([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, &table, [&] { return now; });
  for (int i = 0; i < 11; ++i) {
    http::Request r("GET", "/api/monitoring/v1/same");
    http::ResponseWriter w;
    h(w, r);
    w.HandlerReturned();
  }
  EXPECT_EQ(lines.Count("HTTP request received"), 10);
  // A refused request registers no finish callback either, so received and processed lines stay
  // paired at ten each, though the handler ran eleven times.
  EXPECT_EQ(lines.Count("HTTP request processed"), 10);
  EXPECT_EQ(lines.Count("status_code=204"), 10);
  SetOutputs({}, Level::Info);
}

// A list reply's body is megabytes of protection data: the processed line shows a bounded start
// of the last write, never the whole of it, and never a split character.
TEST(RequestLogMiddleware, ProcessedLineBoundsTheBody) {
  const std::string big(3 * 1024 * 1024, 'x');
  // 511 plain bytes, then a 3-byte character across the cut.
  const std::string split = std::string(511, 'a') + "\xE2\x82\xAC" + std::string(600, 'b');
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> write;
    std::string shown;  // what follows response_body=
  };
  const std::vector<Case> cases = {
      {"a short body whole", [](auto& w) { EXPECT_FALSE(w.Write("short")); }, "short\n"},
      {"exactly the bound whole", [](auto& w) { EXPECT_FALSE(w.Write(std::string(512, 'q'))); },
       std::string(512, 'q') + "\n"},
      {"a large body cut, with its size", [&](auto& w) { EXPECT_FALSE(w.WriteOwned(std::string(big))); },
       std::string(512, 'x') + "... (3145728 bytes)\"\n"},
      {"cut before a split character", [&](auto& w) { EXPECT_FALSE(w.Write(split)); },
       std::string(511, 'a') + "... (1114 bytes)\"\n"},
      {"a streamed body is no write",
       [](auto& w) {
         // Text produced through Stream does not count as the last write, so the field is expected
         // to be empty.
         EXPECT_FALSE(w.Stream([](std::string& out) {
           out += "[1,2]";
           return true;
         }));
       },
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    lines.Install();
    // A new table for each case keeps the cases from sharing one path's limit.
    LimiterTable table;
    auto h = MiddlewareWith([&](http::ResponseWriter& w, http::Request&) { c.write(w); }, &table,
                            [] { return SteadyTp{seconds(100)}; });
    http::Request r("GET", "/api/monitoring/v1/threat_list");
    http::ResponseWriter w;
    h(w, r);
    w.HandlerReturned();
    ASSERT_EQ(lines.all.size(), 2u);
    const std::string& line = lines.all[1];
    // Holds even for the 3 MiB body: 512 shown bytes plus the other fields stay well below this.
    EXPECT_LT(line.size(), 1024u);
    const auto at = line.find("response_body=");
    ASSERT_NE(at, std::string::npos) << line;
    std::string shown = line.substr(at + 14);
    // A value with blanks is logged in quotes. Only the opening quote is removed here; the closing
    // one is part of the expected text of the cut cases.
    if (!shown.empty() && shown[0] == '"') shown.erase(0, 1);
    EXPECT_EQ(shown, c.shown);
    SetOutputs({}, Level::Info);
  }
}

}  // namespace
}  // namespace sentrel::log
