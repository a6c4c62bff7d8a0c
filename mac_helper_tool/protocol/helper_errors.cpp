/*
 * Makes the errors the helper answers with and turns an error value back into one line of text.
 */
#include "mac_helper_tool/protocol/helper_errors.h"

namespace Harbrix {

const std::string& MachServiceName() {
  static const std::string name = TANDREL_HELPER_MACH_SERVICE;
  return name;
}

Xpc::Value HelperError(const std::string& text) {
  return Xpc::Value::Error(MachServiceName(), 0, {{kLocalizedDescriptionKey, Xpc::Value::String(text)}});
}

std::string ErrorDescription(const Xpc::Value& error) {
  const auto& info = error.AsDictionary();
  // The first key that holds a string wins; an entry of another kind is passed over, so the domain
  // and code below still answer.
  for (const char* key : {kLocalizedDescriptionKey, "description"}) {
    auto it = info.find(key);
    if (it != info.end() && it->second.kind() == Xpc::Value::Kind::String) return it->second.AsText();
  }
  return "error " + std::to_string(error.ErrorCode()) + " in " + error.AsText();
}

}  // namespace Harbrix
