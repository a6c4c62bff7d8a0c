#pragma once
// Decoding of JSON the service reads (request bodies, agent replies): a key matches a field
// exactly or else without regard to case; unknown keys are ignored; a missing key or null
// leaves the field as it is; a value of the wrong kind fails the whole decode; the literal null
// gives an empty record; an empty body fails.
//
// A record describes its fields once:
//
//   struct Unit { std::string name; };
//   template <> struct sentrel::jsonx::Fields<Unit> {
//     static constexpr auto list = std::make_tuple(sentrel::jsonx::F("name", &Unit::name));
//   };
//   auto units = sentrel::jsonx::Decode<std::vector<Unit>>(body);

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "sentrel/internal/errors/err.h"

namespace sentrel::jsonx {

using Json = nlohmann::ordered_json;

template <class T>
struct Fields;  // specialise with `static constexpr auto list = std::make_tuple(F(...), ...)`

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*member;
};
template <class C, class M>
constexpr FieldDesc<C, M> F(std::string_view key, M C::*member) {
  return {key, member};
}

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};

// A type with its own reading: specialise Reader<T> with
// `static Err Read(const Json& j, T& out, std::string_view path)`.
template <class T, class = void>
struct Reader;

// The kind word of a JSON value, for error texts.
std::string_view KindName(const Json& j);
Err TypeError(const Json& j, std::string_view want, std::string_view path);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T>
Err ReadValue(const Json& j, T& out, std::string_view path);

template <>
struct Reader<std::string> {
  static Err Read(const Json& j, std::string& out, std::string_view path) {
    if (!j.is_string()) return TypeError(j, "string", path);
    out = j.get_ref<const std::string&>();
    return {};
  }
};
template <>
struct Reader<bool> {
  static Err Read(const Json& j, bool& out, std::string_view path) {
    if (!j.is_boolean()) return TypeError(j, "bool", path);
    out = j.get<bool>();
    return {};
  }
};
template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Err Read(const Json& j, T& out, std::string_view path) {
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(j, "integer in range", path);
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return TypeError(j, "unsigned integer", path);
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return TypeError(j, "integer in range", path);
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return TypeError(j, "integer in range", path);
      }
      out = static_cast<T>(v);
      return {};
    }
    return TypeError(j, "integer", path);
  }
};
template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Err Read(const Json& j, T& out, std::string_view path) {
    if (!j.is_number()) return TypeError(j, "number", path);
    out = j.get<T>();
    return {};
  }
};
template <>
struct Reader<Json> {
  static Err Read(const Json& j, Json& out, std::string_view) {
    out = j;
    return {};
  }
};
template <>
struct Reader<nlohmann::json> {
  static Err Read(const Json& j, nlohmann::json& out, std::string_view) {
    out = nlohmann::json::parse(j.dump());
    return {};
  }
};
template <class T>
struct Reader<std::optional<T>> {
  static Err Read(const Json& j, std::optional<T>& out, std::string_view path) {
    if (j.is_null()) return {};
    T v{};
    if (auto e = ReadValue(j, v, path)) return e;
    out = std::move(v);
    return {};
  }
};
template <class T>
struct Reader<std::unique_ptr<T>> {
  static Err Read(const Json& j, std::unique_ptr<T>& out, std::string_view path) {
    if (j.is_null()) return {};
    auto v = std::make_unique<T>();
    if (auto e = ReadValue(j, *v, path)) return e;
    out = std::move(v);
    return {};
  }
};
template <class T>
struct Reader<std::vector<T>> {
  static Err Read(const Json& j, std::vector<T>& out, std::string_view path) {
    if (!j.is_array()) return TypeError(j, "array", path);
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      T v{};
      if (auto err = ReadValue(e, v, path)) return err;
      out.push_back(std::move(v));
    }
    return {};
  }
};
template <class T>
struct Reader<std::map<std::string, T>> {
  static Err Read(const Json& j, std::map<std::string, T>& out, std::string_view path) {
    if (!j.is_object()) return TypeError(j, "object", path);
    for (auto it = j.begin(); it != j.end(); ++it) {
      T v{};
      if (auto err = ReadValue(it.value(), v, path)) return err;
      out[it.key()] = std::move(v);
    }
    return {};
  }
};
template <class T>
struct Reader<T, std::enable_if_t<HasFields<T>::value>> {
  static Err Read(const Json& j, T& out, std::string_view path) {
    if (!j.is_object()) return TypeError(j, "object", path);
    Err err;
    for (auto it = j.begin(); it != j.end() && !err; ++it) {
      const std::string& key = it.key();
      // An exact match wins over a match without regard to case.
      bool done = false;
      std::apply([&](const auto&... f) { ((done = done || TryField(f, key, true, it.value(), out, err)), ...); },
                 Fields<T>::list);
      if (!done)
        std::apply([&](const auto&... f) { ((done = done || TryField(f, key, false, it.value(), out, err)), ...); },
                   Fields<T>::list);
    }
    return err;
  }

 private:
  template <class F>
  static bool TryField(const F& f, const std::string& key, bool exact, const Json& v, T& out, Err& err) {
    if (exact ? key != f.key : !KeyEqualFold(key, f.key)) return false;
    if (v.is_null()) return true;
    err = ReadValue(v, out.*(f.member), f.key);
    return true;
  }
};

template <class T>
Err ReadValue(const Json& j, T& out, std::string_view path) {
  if (j.is_null()) return {};
  return Reader<T>::Read(j, out, path);
}

// Parses text as JSON (an empty text fails).
Result<Json> Parse(std::string_view text);

template <class T>
Result<T> Decode(std::string_view text) {
  auto j = Parse(text);
  if (!j) return j.error();
  T out{};
  if (auto e = ReadValue(*j, out, "")) return e;
  return out;
}
// Decodes into an existing value (fields not in the text keep their values).
template <class T>
Err DecodeInto(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return j.error();
  return ReadValue(*j, out, "");
}

}  // namespace sentrel::jsonx
