/*
 * Builds, compares and prints the values that a connection carries. A factory sets the kind and
 * just the fields that kind uses, leaving the rest at their defaults; comparison and printing then
 * switch on the kind and read the same fields, calling themselves for nested values. Some fields
 * serve several kinds, so a field means nothing without the kind beside it. The UTF-8 check at the
 * end is not applied when a value is made; the wire code runs it when texts are written or read.
 */
#include "standin/xpc/value.h"

#include <cstdio>
#include <cstring>

namespace Xpc {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.int_ = i;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.double_ = d;
  return v;
}
Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}
Value Value::Bytes(std::string bytes) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.text_ = std::move(bytes);
  return v;
}
Value Value::Date(double seconds) {
  Value v;
  v.kind_ = Kind::Date;
  v.double_ = seconds;
  return v;
}
Value Value::MakeArray(Array items) {
  Value v;
  v.kind_ = Kind::Array;
  v.array_ = std::move(items);
  return v;
}
Value Value::MakeDictionary(Dictionary entries) {
  Value v;
  v.kind_ = Kind::Dictionary;
  v.dictionary_ = std::move(entries);
  return v;
}
Value Value::MakeStringSet(StringSet texts) {
  Value v;
  v.kind_ = Kind::StringSet;
  v.set_ = std::move(texts);
  return v;
}
// An error is spread over three shared fields: the domain lies where a string keeps its text, the
// code where an integer lies, and the details in the dictionary.
Value Value::Error(std::string domain, std::int64_t code, Dictionary info) {
  Value v;
  v.kind_ = Kind::Error;
  v.text_ = std::move(domain);
  v.int_ = code;
  v.dictionary_ = std::move(info);
  return v;
}
Value Value::LocalObject(std::shared_ptr<Object> object) {
  Value v;
  v.kind_ = Kind::Object;
  v.local_ = std::move(object);
  return v;
}
Value Value::RemoteObject(std::shared_ptr<Proxy> proxy) {
  Value v;
  v.kind_ = Kind::Object;
  v.proxy_ = std::move(proxy);
  return v;
}
// The id is kept in the signed integer field and cast back by ReferenceId, so ids with the top bit
// set survive too. ReferenceId reports it only while both object pointers are empty.
Value Value::ObjectReference(std::uint64_t id) {
  Value v;
  v.kind_ = Kind::Object;
  v.int_ = static_cast<std::int64_t>(id);
  return v;
}

// Kinds are compared first, so the integer 1 and the double 1.0 differ. Because doubles compare by
// their bits, 0.0 and -0.0 differ as well.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return bool_ == o.bool_;
    case Kind::Int:
      return int_ == o.int_;
    case Kind::Double:
    case Kind::Date:
      // Bitwise, so that a NaN that went over the wire equals itself.
      return std::memcmp(&double_, &o.double_, sizeof double_) == 0;
    case Kind::String:
    case Kind::Bytes:
      return text_ == o.text_;
    case Kind::Array:
      return array_ == o.array_;
    case Kind::Dictionary:
      return dictionary_ == o.dictionary_;
    case Kind::StringSet:
      return set_ == o.set_;
    case Kind::Error:
      return text_ == o.text_ && int_ == o.int_ && dictionary_ == o.dictionary_;
    case Kind::Object:
      // Two bare references have null pointers on both sides, so the id alone decides between
      // them.
      return local_ == o.local_ && proxy_ == o.proxy_ && int_ == o.int_;
  }
  return false;
}

std::string Value::Describe() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return bool_ ? "true" : "false";
    case Kind::Int:
      return std::to_string(int_);
    case Kind::Double:
    case Kind::Date: {
      char b[64];
      // A huge date can need more than 64 characters with %.3f; snprintf then cuts the text and
      // still ends it with a zero.
      std::snprintf(b, sizeof b, kind_ == Kind::Date ? "date(%.3f)" : "%g", double_);
      return b;
    }
    case Kind::String:
      return "\"" + text_ + "\"";
    case Kind::Bytes:
      return "<" + std::to_string(text_.size()) + " bytes>";
    case Kind::Array: {
      std::string s = "(";
      for (size_t i = 0; i < array_.size(); ++i) s += (i ? ", " : "") + array_[i].Describe();
      return s + ")";
    }
    case Kind::Dictionary:
    case Kind::Error: {
      // An error is its dictionary form with a prefix: domain "d", code 3 and one entry a = 1 give
      // "error(d 3 {a = 1})".
      std::string s = kind_ == Kind::Error ? "error(" + text_ + " " + std::to_string(int_) + " " : "";
      s += "{";
      bool first = true;
      for (const auto& [k, v] : dictionary_) {
        s += (first ? "" : "; ") + k + " = " + v.Describe();
        first = false;
      }
      return s + (kind_ == Kind::Error ? "})" : "}");
    }
    case Kind::StringSet: {
      std::string s = "{(";
      bool first = true;
      for (const auto& t : set_) {
        s += (first ? "" : ", ") + t;
        first = false;
      }
      return s + ")}";
    }
    case Kind::Object:
      return "<object>";
  }
  return "?";
}

// The names must stay in the order of the Kind enumerators, since the kind is the index. A number
// past the table gives "unknown".
const char* KindName(Value::Kind kind) {
  static const char* const names[] = {"null", "bool",  "int",        "double",    "string", "bytes",
                                      "date", "array", "dictionary", "stringset", "error",  "object"};
  auto i = static_cast<unsigned>(kind);
  return i < sizeof names / sizeof names[0] ? names[i] : "unknown";
}

// The lead byte tells how many bytes follow and the lowest code point that needs that length. C3
// BC, for example, gives 3 from the lead byte, then (3 << 6) | 3C = FC, which is above the minimum
// of 80.
bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned cp, min;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // This must come before the loop, which reads ahead without looking at the end.
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += more;
    // C0 80 decodes to 0, below the minimum of 80, and is refused as overlong; ED A0 80 gives
    // D800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace Xpc
