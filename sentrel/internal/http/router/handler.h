#pragma once
// Handlers and middleware. A middleware wraps a handler into another handler; a chain applies
// middleware in order, the first outermost.

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "sentrel/internal/http/router/request.h"
#include "sentrel/internal/http/router/response.h"

namespace sentrel::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

class Chain {
 public:
  Chain() = default;
  Chain(std::initializer_list<Middleware> m) : mws_(m) {}
  Chain& Append(Middleware m) {
    mws_.push_back(std::move(m));
    return *this;
  }
  Handler Then(Handler h) const {
    for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) h = (*it)(std::move(h));
    return h;
  }

 private:
  std::vector<Middleware> mws_;
};

}  // namespace sentrel::http
