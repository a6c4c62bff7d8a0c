// The values that travel over a connection: null, bool, 64-bit integer, double, UTF-8 text,
// bytes, date, array, dictionary, set of texts, error and object. A value is copied, never
// shared, across the wire; an object travels as a reference that the other side calls back
// through the same connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Xpc {

class Object;
class Proxy;

class Value {
 public:
  enum class Kind : std::uint8_t {
    Null = 0,
    Bool,
    Int,
    Double,
    String,
    Bytes,
    Date,
    Array,
    Dictionary,
    StringSet,
    Error,
    Object,
  };
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value>;
  using StringSet = std::set<std::string>;

  Value() = default;
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Double(double d);
  static Value String(std::string text);
  static Value Bytes(std::string bytes);
  // Seconds since 1970-01-01 UTC.
  static Value Date(double seconds);
  static Value MakeArray(Array items);
  static Value MakeDictionary(Dictionary entries);
  static Value MakeStringSet(StringSet texts);
  static Value Error(std::string domain, std::int64_t code, Dictionary info = {});
  // An object of ours, exported when the value is sent.
  static Value LocalObject(std::shared_ptr<Object> object);
  // A proxy of the peer's object, as received.
  static Value RemoteObject(std::shared_ptr<Proxy> proxy);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  // Readers return an empty value of their type for a value of another kind; callers whose
  // values passed an interface check know the kinds already.
  bool AsBool() const { return kind_ == Kind::Bool && bool_; }
  std::int64_t AsInt() const { return kind_ == Kind::Int ? int_ : 0; }
  double AsDouble() const { return kind_ == Kind::Double || kind_ == Kind::Date ? double_ : 0; }
  // String and Bytes alike; for an error, its domain.
  const std::string& AsText() const { return text_; }
  const Array& AsArray() const { return array_; }
  // For an error, its information dictionary.
  const Dictionary& AsDictionary() const { return dictionary_; }
  const StringSet& AsStringSet() const { return set_; }
  std::int64_t ErrorCode() const { return kind_ == Kind::Error ? int_ : 0; }
  const std::shared_ptr<Object>& AsLocalObject() const { return local_; }
  const std::shared_ptr<Proxy>& AsProxy() const { return proxy_; }

  // Deep equality; objects compare by identity.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // A short form for log lines (texts quoted, bytes by length).
  std::string Describe() const;

  // The received form of an object: the peer's reference id, not yet tied to a connection.
  static Value ObjectReference(std::uint64_t id);
  std::uint64_t ReferenceId() const { return kind_ == Kind::Object && !local_ && !proxy_ ? int_ : 0; }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  Array array_;
  Dictionary dictionary_;
  StringSet set_;
  std::shared_ptr<Object> local_;
  std::shared_ptr<Proxy> proxy_;
};

using Values = std::vector<Value>;

const char* KindName(Value::Kind kind);

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace Xpc
