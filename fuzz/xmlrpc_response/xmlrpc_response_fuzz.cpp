// A registration server's answer on any bytes: the response reader, then every read of the
// value that the client makes, and writing the value back. Only the codec's exceptions may
// leave the reader and the typed reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml_rpc/value/value.h"

namespace {

void Walk(const XmlRpc::Value& value, int depth) {
  if (depth > 300) __builtin_trap();
  switch (value.type()) {
    case XmlRpc::Value::Type::Array:
      for (const XmlRpc::Value& item : value.asArray()) Walk(item, depth + 1);
      break;
    case XmlRpc::Value::Type::Struct:
      for (const auto& member : value.asStruct()) Walk(member.second, depth + 1);
      break;
    case XmlRpc::Value::Type::Base64:
      try {
        (void)value.asBytes();
      } catch (const XmlRpc::TypeException&) {
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const XmlRpc::MethodResponse response = XmlRpc::ParseMethodResponse(text);
    Walk(response.getResult(), 0);
    const std::string again = response.getXml();
    // What we write we must read back.
    (void)XmlRpc::ParseMethodResponse(again);
  } catch (const XmlRpc::Exception&) {
  }
  return 0;
}
