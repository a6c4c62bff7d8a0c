#pragma once
// The service's router: routes match by method, exact path or path template ("{name}" is one
// non-empty segment), path prefix (a plain text prefix, also inside a segment) and presence of
// query keys. The first route that matches takes the request; a path that some route knows
// but not with this method gets a bare 405; anything else "404 page not found". Router
// middleware (Use) wrap only the handlers of matched routes.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/http/router/handler.h"

namespace sentrel::http {

class Route {
 public:
  // Allowed methods (any when none given).
  Route& Methods(std::initializer_list<std::string_view> m);
  // Query keys that must be present (their values may be empty).
  Route& Queries(std::initializer_list<std::string_view> keys);

 private:
  friend class Router;
  enum class Kind { kExact, kTemplate, kPrefix };
  struct Segment {
    std::string text;
    bool var = false;
  };
  enum class Match { kNo, kMethodMismatch, kYes };
  Match Matches(const Request& r, std::vector<std::pair<std::string, std::string>>* vars) const;

  Kind kind_ = Kind::kExact;
  std::string path_;
  std::vector<Segment> segments_;
  // A template's text before its first variable segment, up to and with the slash: every
  // path the template matches begins with it.
  std::string lead_;
  std::vector<std::string> methods_;
  std::vector<std::string> queries_;
  Handler handler_;
  // The handler inside the router's middleware, made on first use: routes and middleware are
  // all in place before serving starts.
  mutable std::once_flag wrapOnce_;
  mutable Handler wrapped_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for an exact path or a path template.
  Route& Handle(std::string_view path, Handler h);
  // A route for every path that begins with prefix.
  Route& PathPrefix(std::string_view prefix, Handler h);
  // Router middleware; add them before the router serves its first request.
  void Use(Middleware m);

  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // What each registered route matches, in order (for tests that cover every route).
  struct RouteInfo {
    std::string path;  // as registered, templates with their "{name}" segments
    bool prefix = false;
    std::vector<std::string> methods;
    std::vector<std::string> queries;
  };
  std::vector<RouteInfo> Routes() const;
  // The router as a handler; the router must outlive it.
  Handler AsHandler() const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> mws_;
};

// The stock replies of the router.
void NotFound(ResponseWriter& w, Request& r);
void MethodNotAllowed(ResponseWriter& w, Request& r);

}  // namespace sentrel::http
