// What a side of a connection may be asked: its methods, each with the kinds of its arguments
// and of its reply. Every call that arrives is held against the interface of the object it
// names before any handler sees it; a call that does not fit ends the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin/xpc/value.h"

namespace Xpc {

class Interface;

struct Arg {
  Value::Kind kind = Value::Kind::Null;
  // Null is accepted in place of the kind.
  bool nullable = false;
  // For an object argument: the interface it is called through (the peer's proxy of it).
  std::shared_ptr<const Interface> object;
  // For an integer: the range it must lie in.
  std::int64_t min = INT64_MIN;
  std::int64_t max = INT64_MAX;

  static Arg Of(Value::Kind kind) { return Arg{kind}; }
  static Arg Nullable(Value::Kind kind) { return Arg{kind, true}; }
  static Arg ObjectOf(std::shared_ptr<const Interface> i) { return Arg{Value::Kind::Object, false, std::move(i)}; }
  static Arg UInt32() { return Arg{Value::Kind::Int, false, nullptr, 0, UINT32_MAX}; }
  static Arg Int32() { return Arg{Value::Kind::Int, false, nullptr, INT32_MIN, INT32_MAX}; }
};

struct Method {
  std::string name;
  std::vector<Arg> args;
  bool has_reply = false;
  std::vector<Arg> reply;
};

class Interface {
 public:
  explicit Interface(std::string name) : name_(std::move(name)) {}
  Interface& Add(Method method);
  const Method* Find(const std::string& name) const;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::map<std::string, Method> methods_;
};

// Why the values do not fit the arguments (empty when they do). Objects are allowed only
// where an argument says so, never inside other values.
std::string CheckValues(const std::vector<Arg>& args, const Values& values);

}  // namespace Xpc
