/*
 * Turns registered paths into routes and gives each request to the first one, in registration
 * order, that accepts it. Handle chooses between exact and template matching and splits templates
 * in advance; PathPrefix builds on it and then changes the kind. ServeHTTP asks Matches, moves
 * captured variables into the request and calls the handler, inside the middleware if there are
 * some.
 */
#include "sentrel/internal/http/router/router.h"

namespace sentrel::http {

namespace {
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // On the last segment slash is npos, and substr cuts the oversized count to what is left.
    // Empty segments are kept: "/a//b" gives "", "a", "", "b".
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}
}  // namespace

Route& Route::Methods(std::initializer_list<std::string_view> m) {
  for (auto v : m) methods_.emplace_back(v);
  return *this;
}

Route& Route::Queries(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) queries_.emplace_back(k);
  return *this;
}

Route::Match Route::Matches(const Request& r, std::vector<std::pair<std::string, std::string>>* vars) const {
  const std::string& path = r.Path();
  switch (kind_) {
    case Kind::kExact:
      if (path != path_) return Match::kNo;
      break;
    case Kind::kPrefix:
      // A path shorter than the prefix compares unequal instead of throwing.
      if (path.compare(0, path_.size(), path_) != 0) return Match::kNo;
      break;
    case Kind::kTemplate: {
      // Every request tries the template routes before its own: most of them fail on their
      // fixed beginning; the rest is walked segment by segment in place.
      if (path.compare(0, lead_.size(), lead_) != 0) return Match::kNo;
      std::string_view rest = path;
      std::size_t i = 0;
      for (;; ++i) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (i >= segments_.size()) return Match::kNo;
        const auto& want = segments_[i];
        if (want.var ? seg.empty() : seg != want.text) return Match::kNo;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      // The path ended too early. "/items/{a}/x/{b}" has five segments, counting the empty one
      // before the first slash; "/items/1/x" stops at i = 3, and 4 is not 5.
      if (i + 1 != segments_.size()) return Match::kNo;
      // Variables are captured in a second pass, so a path that fails the template adds none.
      if (vars) {
        rest = path;
        for (const auto& want : segments_) {
          const auto slash = rest.find('/');
          if (want.var) vars->emplace_back(want.text, std::string(rest.substr(0, slash)));
          if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
        }
      }
      break;
    }
  }
  for (const auto& q : queries_) {
    if (!r.HasQuery(q)) return Match::kNo;
  }
  // Methods are checked last, so a mismatch is reported only when the path and query keys fit; a
  // missing key is a plain kNo.
  if (!methods_.empty()) {
    bool ok = false;
    for (const auto& m : methods_) ok = ok || m == r.Method();
    if (!ok) return Match::kMethodMismatch;
  }
  return Match::kYes;
}

Route& Router::Handle(std::string_view path, Handler h) {
  auto route = std::make_unique<Route>();
  route->path_ = std::string(path);
  route->handler_ = std::move(h);
  if (path.find('{') != std::string_view::npos) {
    route->kind_ = Route::Kind::kTemplate;
    // Stays true until the first variable segment. "/threats/{id}" splits into "", "threats" and a
    // variable, which makes lead_ "/threats/".
    bool fixed = true;
    for (auto seg : SplitSegments(path)) {
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        route->segments_.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
        fixed = false;
      } else {
        route->segments_.push_back({std::string(seg), false});
        // A fixed segment before the first variable one is followed by a slash.
        if (fixed) route->lead_.append(seg).push_back('/');
      }
    }
    // A template without variable segments has no slash after its last one.
    if (fixed) route->lead_.clear();
  }
  routes_.push_back(std::move(route));
  // Routes sit behind unique_ptr, so this reference stays valid when later registrations grow the
  // vector.
  return *routes_.back();
}

Route& Router::PathPrefix(std::string_view prefix, Handler h) {
  // The empty path keeps Handle from parsing a template, so a "{" in the prefix is matched as
  // plain text.
  auto& r = Handle("", std::move(h));
  r.kind_ = Route::Kind::kPrefix;
  r.path_ = std::string(prefix);
  r.segments_.clear();
  return r;
}

void Router::Use(Middleware m) { mws_.push_back(std::move(m)); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  bool methodMismatch = false;
  for (const auto& route : routes_) {
    // Fresh for each route: a template can capture variables and still fail on its queries or
    // method, and those must not reach the next route.
    std::vector<std::pair<std::string, std::string>> vars;
    auto m = route->Matches(r, route->kind_ == Route::Kind::kTemplate ? &vars : nullptr);
    if (m == Route::Match::kMethodMismatch) {
      methodMismatch = true;
      continue;
    }
    if (m != Route::Match::kYes) continue;
    for (auto& [k, v] : vars) r.SetPathVar(std::move(k), std::move(v));
    if (mws_.empty()) {
      route->handler_(w, r);
      return;
    }
    std::call_once(route->wrapOnce_, [&] {
      Handler h = route->handler_;
      // Wrapping from the last middleware to the first makes the first one added the outermost: A
      // then B gives A(B(handler)). Later additions do not change a chain already built.
      for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) h = (*it)(std::move(h));
      route->wrapped_ = std::move(h);
    });
    route->wrapped_(w, r);
    return;
  }
  // Router middleware do not run for the router's own answers.
  if (methodMismatch) {
    MethodNotAllowed(w, r);
  } else {
    NotFound(w, r);
  }
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void NotFound(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");  // a client gone before its 404 needs nothing more
}

void MethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back({r->path_, r->kind_ == Route::Kind::kPrefix, r->methods_, r->queries_});
  return out;
}

}  // namespace sentrel::http
