/*
 * Rejects separators, control characters and double dots byte by byte, so an empty name passes.
 */
#include "logging/subchannel_name.h"

namespace Logging {

bool SafeSubchannelName(std::string_view name) {
  for (const char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  return name.find("..") == std::string_view::npos;
}

}  // namespace Logging
