// The size a user types after speedtest: any text either gives a byte count or is refused with
// a reason, and no number strtod can read (negative, infinite, undefined, past 64 bits) reaches
// the conversion to a byte count, which the sanitizer would flag.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nuv_tool/tool/size_argument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string failure;
  const std::optional<std::uint64_t> bytes = NuvCommands::ParseSizeArgument(text, failure);
  if (!bytes && failure.empty()) std::abort();
  // A plain decimal count of bytes is read as itself.
  if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
    if (!bytes || *bytes != std::strtoull(text.c_str(), nullptr, 10)) std::abort();
  }
  return 0;
}
