// Percent-decoding in both forms and query parsing; encoding then decoding gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/common/uri/uri_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    Common::DecodeSymbols(bytes);
  } catch (const Common::Error&) {
  }
  // No try block surrounds this: the encoder's output must decode without an error, so a throw
  // here ends the run just as a mismatch does.
  if (Common::DecodeSymbols(Common::EncodeSymbols(bytes, 0)) != bytes) std::abort();
  Common::String text;
  // The conversion's result is ignored, so the calls below run even on text from malformed UTF-8.
  Common::ConvertFromUtf8(text, bytes.data(), bytes.size());
  try {
    Common::DecodeSymbols(text);
  } catch (const Common::Error&) {
  }
  std::map<Common::String, Common::String> query;
  try {
    Common::ParseUriQuery(text, query, 1);
  } catch (const Common::Error&) {
  }
  return 0;
}
