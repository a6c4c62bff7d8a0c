// What a side of a connection may be asked: its methods, each with the kinds of its arguments
// and of its reply. Every call that arrives is held against the interface of the object it
// names before any handler sees it; a call that does not fit ends the connection.
#pragma once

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
