/*
 * Looks methods up by name and holds a list of values against declared arguments. The check stops
 * at the first misfit and returns its reason as text. Arrays and dictionaries are searched at
 * every depth, so an object nested in them is found too.
 */
#include "standin/xpc/interface.h"

namespace Xpc {
namespace {

bool HoldsObject(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Object:
      return true;
    case Value::Kind::Array:
      for (const auto& item : v.AsArray())
        if (HoldsObject(item)) return true;
      return false;
    case Value::Kind::Dictionary:
    case Value::Kind::Error:
      for (const auto& [key, item] : v.AsDictionary())
        if (HoldsObject(item)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace

Interface& Interface::Add(Method method) {
  auto name = method.name;
  // The name is copied out first, since the move may empty method.name. Adding a name again
  // replaces the earlier method.
  methods_[name] = std::move(method);
  return *this;
}

const Method* Interface::Find(const std::string& name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::string CheckValues(const std::vector<Arg>& args, const Values& values) {
  if (args.size() != values.size())
    return "expected " + std::to_string(args.size()) + " values, got " + std::to_string(values.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& v = values[i];
    // A null for an argument that is not nullable goes on to the kind test.
    if (v.IsNull() && args[i].nullable) continue;
    if (v.kind() != args[i].kind)
      return "value " + std::to_string(i) + " is " + KindName(v.kind()) + ", expected " + KindName(args[i].kind);
    // Both ends are included: for UInt32, 4294967295 fits and -1 does not.
    if (v.kind() == Value::Kind::Int && (v.AsInt() < args[i].min || v.AsInt() > args[i].max))
      return "value " + std::to_string(i) + " is out of its range";
    if (v.kind() == Value::Kind::Object) {
      if (!args[i].object) return "value " + std::to_string(i) + " has no interface";
    } else if (HoldsObject(v)) {
      return "value " + std::to_string(i) + " holds an object";
    }
  }
  return {};
}

}  // namespace Xpc
