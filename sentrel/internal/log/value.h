/*
 * Holds one logged value in a variant that owns its text, so a record does not depend on the
 * caller's buffers. The constructors convert implicitly, which lets callers write pairs as {{"n",
 * 1}}; AppendTo later turns the stored alternative into text.
 */
#pragma once
// A logged value and its logfmt text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sentrel/internal/errors/err.h"

namespace sentrel::log {

using TimePoint = std::chrono::system_clock::time_point;

class Value {
 public:
  Value() : v_(std::monostate{}) {}  // nil
  Value(std::nullptr_t) : v_(std::monostate{}) {}
  Value(bool b) : v_(b) {}
  // Signed and unsigned integers are kept apart so that values above INT64_MAX survive. bool is
  // excluded, so it keeps its own alternative.
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  Value(I i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // A null pointer becomes empty text, not nil. Without this overload a string literal would
  // prefer the conversion to bool.
  Value(const char* s) : v_(s ? std::string(s) : std::string()) {}
  Value(TimePoint t) : v_(t) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const Err& e) : v_(e) {}

  // The value's logfmt text (quoted and escaped when needed).
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, TimePoint, std::chrono::nanoseconds, Err>
      v_;
};

struct Field {
  std::string key;
  Value value;
};

}  // namespace sentrel::log
