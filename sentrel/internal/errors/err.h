#pragma once
// Error values of the service: a failure is a value that callers pass up, each layer wrapping
// its cause as "<own text>: <cause text>" while keeping the cause for unwrapping. An empty
// `Err` means success.

#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sentrel {

namespace errors {
struct Error;
}

class [[nodiscard]] Err {
 public:
  Err() = default;

  // A new error with the given text and no cause.
  static Err New(std::string text);
  // A new error "<text>: <cause's text>" that keeps `cause` for Unwrap/Is/As. A wrap of an
  // empty cause is just New(text).
  static Err Wrap(std::string text, const Err& cause);
  // A toolkit error record as an error value; its text is "<domain>:<code>".
  static Err FromRecord(errors::Error record);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included ("" for success).
  const std::string& Text() const;
  // The cause kept by Wrap (empty when none).
  Err Unwrap() const;
  // True when this error or one of its causes is `target` (the same value, as made by New).
  bool Is(const Err& target) const;
  // The first toolkit error record in the chain, or null.
  const errors::Error* AsRecord() const;

  friend bool operator==(const Err& a, const Err& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Err(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Formats the text first: Errorf("failed to init config: {}", cause.Text()) is rarely what
// you want; use Wrapf, which keeps the cause.
template <class... A>
Err Errorf(fmt::format_string<A...> f, A&&... a) {
  return Err::New(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
Err Wrapf(const Err& cause, fmt::format_string<A...> f, A&&... a) {
  return Err::Wrap(fmt::format(f, std::forward<A>(a)...), cause);
}

// A value or an error, the service's (T, error) pair.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}    // NOLINT: implicit by design
  Result(Err e) : v_(std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error (empty on success).
  Err error() const { return ok() ? Err() : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

}  // namespace sentrel

template <>
struct fmt::formatter<sentrel::Err> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const sentrel::Err& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
