// Fixed-width little-endian integers in byte buffers: the byte order of every stored and
// transmitted record of the libraries (backup chunks, ZIP records, log packets and frames, the
// message file). Encode writes exactly the width's bytes at dst; Decode reads them from src;
// Put appends them to a string. Neither needs aligned memory.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace Common {

namespace ByteOrderInternal {

template <class T>
inline void Encode(void* dst, T value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &value, sizeof value);
  } else {
    auto* out = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < sizeof value; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

template <class T>
inline T Decode(const void* src) {
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, src, sizeof value);
  } else {
    const auto* in = static_cast<const unsigned char*>(src);
    value = 0;
    for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<T>(in[i]) << (8 * i);
  }
  return value;
}

}  // namespace ByteOrderInternal

inline void EncodeFixed16(void* dst, uint16_t value) { ByteOrderInternal::Encode(dst, value); }
inline void EncodeFixed32(void* dst, uint32_t value) { ByteOrderInternal::Encode(dst, value); }
inline void EncodeFixed64(void* dst, uint64_t value) { ByteOrderInternal::Encode(dst, value); }

inline uint16_t DecodeFixed16(const void* src) { return ByteOrderInternal::Decode<uint16_t>(src); }
inline uint32_t DecodeFixed32(const void* src) { return ByteOrderInternal::Decode<uint32_t>(src); }
inline uint64_t DecodeFixed64(const void* src) { return ByteOrderInternal::Decode<uint64_t>(src); }

inline void PutFixed16(std::string& dst, uint16_t value) {
  char bytes[2];
  EncodeFixed16(bytes, value);
  dst.append(bytes, sizeof bytes);
}
inline void PutFixed32(std::string& dst, uint32_t value) {
  char bytes[4];
  EncodeFixed32(bytes, value);
  dst.append(bytes, sizeof bytes);
}
inline void PutFixed64(std::string& dst, uint64_t value) {
  char bytes[8];
  EncodeFixed64(bytes, value);
  dst.append(bytes, sizeof bytes);
}

}  // namespace Common
