#include "sentrel/internal/http/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sentrel::http {
namespace {

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;  // what the matched handler wrote, or the router's own answer
};

class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [](std::string name) {
      return [name](ResponseWriter& w, Request& r) {
        std::string b = name;
        for (const auto& [k, v] : r.PathVars()) b += " " + k + "=" + v;
        EXPECT_FALSE(w.Write(b));
      };
    };
    r_.Handle("/api/monitoring/v1/healthcheck", named("health")).Methods({"GET"});
    r_.Handle("/api/monitoring/v1/wsc_events", named("wsc")).Methods({"GET"}).Queries({"timeout", "timestamp"});
    r_.Handle("/api/monitoring/v1/threats/{id}", named("threat")).Methods({"GET", "DELETE"});
    r_.Handle("/api/monitoring/v1/threats/{id}", named("threat-put")).Methods({"PUT"});
    r_.Handle("/items/{a}/x/{b}", named("ab"));
    r_.Handle("/{k}/v", named("kv"));
    r_.PathPrefix("/api/monitoring", named("prefix"));
  }
  Router r_;
};

TEST_F(RouterTable, FirstMatchWinsWith404And405) {
  const Case cases[] = {
      {"GET", "/api/monitoring/v1/healthcheck", 200, "health"},
      // A route that knows the path but not the method: bare 405 -- unless a later route takes it.
      {"POST", "/items/1/x/2", 200, "ab a=1 b=2"},
      {"PUT", "/api/monitoring/v1/threats/7", 200, "threat-put id=7"},
      {"DELETE", "/api/monitoring/v1/threats/7", 200, "threat id=7"},
      // Query keys must be present, values may be empty.
      {"GET", "/api/monitoring/v1/wsc_events?timeout=&timestamp", 200, "wsc"},
      {"GET", "/api/monitoring/v1/wsc_events?timeout=1s", 200, "prefix"},
      // The prefix is plain text: it also takes a path that continues inside a segment.
      {"GET", "/api/monitoringXYZ", 200, "prefix"},
      {"GET", "/api/monitor", 404, "404 page not found\n"},
      // {name} is one non-empty segment.
      {"GET", "/items//x/2", 404, "404 page not found\n"},
      {"GET", "/items/1/2/x/3", 404, "404 page not found\n"},
      {"GET", "/items/1/x", 404, "404 page not found\n"},
      {"GET", "/items/1/x/2/", 404, "404 page not found\n"},
      {"GET", "/items/a%2Fb/x/2", 404, "404 page not found\n"},
      {"GET", "/items/a%20b/x/2", 200, "ab a=a b b=2"},
      // The fixed segments before the first variable one must be whole.
      {"GET", "/itemsX/1/x/2", 404, "404 page not found\n"},
      {"GET", "/item/1/x/2", 404, "404 page not found\n"},
      {"GET", "/items", 404, "404 page not found\n"},
      {"GET", "/items/", 404, "404 page not found\n"},
      {"GET", "/api/monitoring/v1/threats/", 200, "prefix"},
      {"GET", "/api/monitoring/v1/threatsX/7", 200, "prefix"},
      {"GET", "/items/v", 200, "kv k=items"},
      {"GET", "//v", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req(c.method, c.target);
    ResponseWriter w;
    r_.ServeHTTP(w, req);
    EXPECT_EQ(w.StatusOrOK(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(Router, MethodMismatchIs405WithoutBodyAndSkipsMiddleware) {
  Router r;
  int mw = 0;
  r.Use([&mw](Handler next) -> Handler {
    return [&mw, next](ResponseWriter& w, Request& q) {
      ++mw;
      next(w, q);
    };
  });
  r.Handle("/a", [](ResponseWriter& w, Request&) { EXPECT_FALSE(w.Write("a")); }).Methods({"GET"});
  {
    Request q("POST", "/a");
    ResponseWriter w;
    r.ServeHTTP(w, q);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_TRUE(w.Body().empty());
    EXPECT_FALSE(w.Header().Has("Content-Type"));
  }
  {
    Request q("GET", "/nothing");
    ResponseWriter w;
    r.ServeHTTP(w, q);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(mw, 0);
  Request q("GET", "/a");
  ResponseWriter w;
  r.ServeHTTP(w, q);
  EXPECT_EQ(mw, 1);
  EXPECT_EQ(w.Body(), "a");
}

TEST(Request, QueryAndPathDecoding) {
  Request q("GET", "/p%41th?a=1&b=x+y%21&c&a=2&bad=%zz&semi=1;2");
  EXPECT_EQ(q.Path(), "/pAth");
  EXPECT_EQ(q.RawQuery(), "a=1&b=x+y%21&c&a=2&bad=%zz&semi=1;2");
  EXPECT_EQ(q.QueryValue("a"), "1");
  EXPECT_EQ(q.QueryValue("b"), "x y!");
  EXPECT_TRUE(q.HasQuery("c"));
  EXPECT_EQ(q.QueryValue("c"), "");
  EXPECT_FALSE(q.HasQuery("bad"));
  EXPECT_FALSE(q.HasQuery("semi"));
  EXPECT_FALSE(q.HasQuery("zz"));
  // "+" is a blank in a query only; texts without escapes come out as they are.
  Request p("GET", "/a+b/c?k=a+b&plain=v-1.2_x~&e=");
  EXPECT_EQ(p.Path(), "/a+b/c");
  EXPECT_EQ(p.QueryValue("k"), "a b");
  EXPECT_EQ(p.QueryValue("plain"), "v-1.2_x~");
  EXPECT_TRUE(p.HasQuery("e"));
  EXPECT_EQ(p.QueryValue("e"), "");
}

// The look-ups of single keys walk the raw query; they must find what the decoded list holds,
// whether or not the list was asked for first.
TEST(Request, QueryLookupsAgreeWithTheDecodedList) {
  struct Case {
    std::string query;
    std::string key;
    bool has;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"timeout=0s&timestamp=0", "timestamp", true, "0"},
      {"a=1&a=2", "a", true, "1"},          // the first of a repeated key
      {"a=%zz&a=2", "a", true, "2"},        // a malformed pair is skipped
      {"a=%4&a=3", "a", true, "3"},         // so is a cut escape
      {"%61=x&a=y", "a", true, "x"},        // keys are decoded too
      {"a+b=1&a%20b=2", "a b", true, "1"},  // "+" is a blank in keys as well
      {"a%2Bb=1", "a+b", true, "1"},
      {"k=a=b", "k", true, "a=b"},  // the first "=" splits
      {"k=&k=2", "k", true, ""},    // an empty value counts
      {"k&k=2", "k", true, ""},     // so does a key without "="
      {"=v", "", true, "v"},        // an empty key
      {"&&k=%7E%20+&", "k", true, "~  "},
      {"k=1;2&k=3", "k", true, "3"},  // a pair with ";" is dropped
      {"k;x=1", "k", false, ""},
      {"K=1", "k", false, ""},  // keys are case-sensitive
      {"kk=1&k", "k", true, ""},
      {"k=1&x=%zz", "k", true, "1"},                                 // an escape after the key
      {"a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&k=9&k=10", "k", true, "9"},  // many pairs
      {"a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&k=9", "h", true, "8"},
      {"", "k", false, ""},
      {"x=1", "k", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.key);
    Request fresh("GET", "/p?" + c.query);
    EXPECT_EQ(fresh.HasQuery(c.key), c.has);
    EXPECT_EQ(fresh.QueryValue(c.key), c.value);
    Request listed("GET", "/p?" + c.query);
    const auto& all = listed.Query();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& kv) { return kv.first == c.key; });
    EXPECT_EQ(it != all.end(), c.has);
    EXPECT_EQ(it == all.end() ? std::string() : it->second, c.value);
    EXPECT_EQ(listed.HasQuery(c.key), c.has);
    EXPECT_EQ(listed.QueryValue(c.key), c.value);
  }
}

TEST(ResponseWriter, StatusAndLastChunk) {
  ResponseWriter w;
  EXPECT_EQ(w.Status(), 0);
  EXPECT_EQ(w.StatusOrOK(), 200);
  EXPECT_FALSE(w.Write("first"));
  w.WriteHeader(500);  // too late: the first write meant 200
  EXPECT_FALSE(w.Write("second"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "firstsecond");
  EXPECT_EQ(w.LastChunk(), "second");
}

TEST(ResponseWriter, AHandedOverBufferNeverShowsItsOldBytes) {
  ResponseWriter fresh;
  fresh.ReuseBuffer(std::string("stale bytes of the last reply"));
  EXPECT_TRUE(fresh.Body().empty());
  EXPECT_FALSE(fresh.Write("new"));
  EXPECT_EQ(fresh.Body(), "new");
  // Once the body has begun, a buffer handed over later is not taken.
  fresh.ReuseBuffer(std::string("late"));
  EXPECT_EQ(fresh.Body(), "new");
}

TEST(ResponseWriter, DeferredReplyCompletesOnceAndRunsAfterWorkInnerFirst) {
  ResponseWriter w;
  std::string order;
  int completed = 0;
  w.SetOnComplete([&] { ++completed; });
  w.OnFinish([&] { order += "outer;"; });
  w.OnFinish([&] { order += "inner;"; });
  auto d = w.Defer();
  EXPECT_FALSE(w.HandlerReturned());
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(d->Complete([](ResponseWriter& rw) { EXPECT_FALSE(rw.Write("late")); }));
  EXPECT_FALSE(d->Complete([](ResponseWriter& rw) { (void)rw.Write("again"); }));
  EXPECT_EQ(w.Body(), "late");
  EXPECT_EQ(order, "inner;outer;");
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(w.Write("after").Text().size() > 0);
}

}  // namespace
}  // namespace sentrel::http
