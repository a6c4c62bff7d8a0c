/*
 * Fills a GUID with random bytes, stamps the version and variant bits on it, and prints GUIDs as
 * text.
 */
#include "core/common/guid.h"

#include <cstdio>

#include "core/common/random.h"

namespace Common {

bool CreateGuid(GuidTemplate<LittleEndian>& guid, const char* name) {
  if (name != nullptr) return false;
  Randomize(&guid, sizeof guid, false);
  // Sets the version digit: 0x0A01 becomes 0x4A01.
  guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
  // Sets the top two bits to 10, so 0xFE becomes 0xBE.
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return true;
}

std::string Guid2Text(const GuidTemplate<LittleEndian>& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned int>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace Common
