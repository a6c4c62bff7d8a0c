/*
 * Reads typed values out of a dictionary that came from another process. Each reader gets the
 * value through Find, checks its kind and returns nothing on a mismatch, so callers handle a
 * missing key and a wrong kind in the same way.
 */
#include "file_provider_extension/content_item.h"

#include <cmath>

namespace Tandrel {

using K = Xpc::Value::Kind;

// The pointer leads into the dictionary itself, so it is good only while that dictionary lives
// unchanged.
const Xpc::Value* Find(const Xpc::Value& dictionary, const char* key) {
  if (dictionary.kind() != K::Dictionary) return nullptr;
  const auto& entries = dictionary.AsDictionary();
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

std::optional<std::string> TextOf(const Xpc::Value& dictionary, const char* key) {
  const Xpc::Value* v = Find(dictionary, key);
  if (!v || v->kind() != K::String) return std::nullopt;
  return v->AsText();
}

std::optional<bool> BoolOf(const Xpc::Value& dictionary, const char* key) {
  const Xpc::Value* v = Find(dictionary, key);
  if (!v) return std::nullopt;
  // A property list's boolean may come as a number of 0 or 1.
  if (v->kind() == K::Bool) return v->AsBool();
  if (v->kind() == K::Int) return v->AsInt() != 0;
  return std::nullopt;
}

// A double is accepted only inside bounds slightly narrower than the 64-bit range, which ends near
// 9.223e18. NaN and infinity give nothing.
std::optional<std::int64_t> IntegerOf(const Xpc::Value& dictionary, const char* key) {
  const Xpc::Value* v = Find(dictionary, key);
  if (!v) return std::nullopt;
  if (v->kind() == K::Int) return v->AsInt();
  if (v->kind() == K::Double) {
    const double d = v->AsDouble();
    // Outside this range the conversion would be undefined.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A plain number is refused, even though a date is also read as a double.
std::optional<double> DateOf(const Xpc::Value& dictionary, const char* key) {
  const Xpc::Value* v = Find(dictionary, key);
  if (!v || v->kind() != K::Date) return std::nullopt;
  return v->AsDouble();
}

std::optional<std::string> BytesOf(const Xpc::Value& dictionary, const char* key) {
  const Xpc::Value* v = Find(dictionary, key);
  if (!v || (v->kind() != K::Bytes && v->kind() != K::String)) return std::nullopt;
  return v->AsText();
}

// Null means no array; an empty array gives a valid pointer.
const Xpc::Value::Array* ArrayOf(const Xpc::Value& dictionary, const char* key) {
  const Xpc::Value* v = Find(dictionary, key);
  if (!v || v->kind() != K::Array) return nullptr;
  return &v->AsArray();
}

// Find also rejects an "item" that is not a dictionary.
std::optional<std::string> ItemIdOf(const Xpc::Value& data) {
  const Xpc::Value* item = Find(data, "item");
  if (!item) return std::nullopt;
  return TextOf(*item, Key::kId);
}

}  // namespace Tandrel
