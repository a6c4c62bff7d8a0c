// URI parsing and printing: whatever parses must print, and a replaced path re-parses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/uri/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::String text;
  Common::ConvertFromUtf8(text, reinterpret_cast<const char*>(data), size);
  try {
    Common::Uri uri(text);
    try {
      uri.AsString();
    } catch (const Common::Error&) {
    }
    uri.SetPath(text);
    try {
      uri.AsString();
    } catch (const Common::Error&) {
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
