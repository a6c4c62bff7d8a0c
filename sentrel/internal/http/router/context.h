#pragma once
// Values a request carries from middleware to handlers. A key is an object of its own type,
// compared by address, so keys of different components never collide.

#include <any>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel::http {

struct ContextKey {
  std::string_view name;
};

class Context {
 public:
  void Set(const ContextKey& key, std::any value) {
    for (auto& [k, v] : values_) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    // A request carries a few values (its logger, what admission found): room for them at once.
    if (values_.empty()) values_.reserve(4);
    values_.emplace_back(&key, std::move(value));
  }
  // The value stored under key as T, or null when absent or of another type.
  template <class T>
  const T* Get(const ContextKey& key) const {
    for (const auto& [k, v] : values_) {
      if (k == &key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<const ContextKey*, std::any>> values_;
};

}  // namespace sentrel::http
