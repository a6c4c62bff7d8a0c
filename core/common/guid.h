#pragma once

#include <cstdint>
#include <string>

namespace Common {

struct LittleEndian;

// A 16-byte GUID: a 32-bit group, two 16-bit groups and eight single bytes; the multi-byte
// groups are little-endian in memory.
template <class ByteOrder>
struct GuidTemplate {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// With a null name: a random version-4 GUID, true. A name is not supported: false, unchanged.
bool CreateGuid(GuidTemplate<LittleEndian>& guid, const char* name);

// 36 upper-case characters: 8-4-4-4-12.
std::string Guid2Text(const GuidTemplate<LittleEndian>& guid);

}  // namespace Common
