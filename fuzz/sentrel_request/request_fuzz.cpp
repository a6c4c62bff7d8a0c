// Request targets from the wire: path and query decoding, then routing over templates,
// prefixes and query keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sentrel/internal/http/router/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sentrel::http::Router* router = [] {
    auto* r = new sentrel::http::Router();
    auto ok = [](sentrel::http::ResponseWriter& w, sentrel::http::Request& q) {
      // The recording writer of a fuzz run cannot fail; the route's decoding is what is tested.
      (void)w.Write(q.PathVar("id"));
      (void)w.Write(q.QueryValue("timeout"));
    };
    r->Handle("/api/monitoring/v1/threats/{id}", ok).Methods({"GET"});
    r->Handle("/api/monitoring/v1/wsc_events", ok).Methods({"GET"}).Queries({"timeout", "timestamp"});
    r->Handle("/a/{x}/b/{id}", ok);
    r->PathPrefix("/api/monitoring", ok);
    return r;
  }();
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string method = nl == std::string::npos ? "GET" : in.substr(0, nl);
  std::string target = nl == std::string::npos ? in : in.substr(nl + 1);
  sentrel::http::Request req(method, target);
  // The look-ups of single keys walk the raw query on their own: each must find the first pair
  // of its key in the decoded list.
  {
    const sentrel::http::Request fresh(method, target);
    const auto& all = req.Query();
    auto check = [&](const std::string& key) {
      const std::string* first = nullptr;
      for (const auto& [k, v] : all) {
        if (k == key) {
          first = &v;
          break;
        }
      }
      if (fresh.HasQuery(key) != (first != nullptr)) __builtin_trap();
      if (fresh.QueryValue(key) != (first ? *first : std::string())) __builtin_trap();
    };
    for (const auto& kv : all) check(kv.first);
    check("timeout");
  }
  sentrel::http::ResponseWriter w;
  router->ServeHTTP(w, req);
  return 0;
}
