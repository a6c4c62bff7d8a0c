/*
 * Writes and reads values as tagged bytes. Values must be read in the order and with the types
 * they were written, because a tag is checked but never skipped. Each getter checks tag and length
 * before it moves the offset.
 */
#include "logging/serializer.h"

#include <cstring>

#include "core/common/byte_order.h"

namespace Logging {

namespace {
constexpr char kDword[4] = {'d', 'w', 'r', 'd'};
constexpr char kBool[4] = {'b', 'o', 'o', 'l'};
constexpr char kString[4] = {'s', 't', 'r', ' '};
}  // namespace

void Serializer::PutTag(const char tag[4]) { data_.insert(data_.end(), tag, tag + 4); }

void Serializer::PutDword(std::uint32_t value) {
  PutTag(kDword);
  std::uint8_t bytes[4];
  Common::EncodeFixed32(bytes, value);
  data_.insert(data_.end(), bytes, bytes + 4);
}

void Serializer::PutBool(bool value) {
  PutTag(kBool);
  data_.push_back(value ? 1 : 0);
}

// The length counts bytes and no terminator is stored: "ab" becomes the tag, 2 0 0 0, a, b, ten
// bytes in all.
void Serializer::PutString(const std::string& value) {
  PutTag(kString);
  const auto length = static_cast<std::uint32_t>(value.size());
  std::uint8_t bytes[4];
  Common::EncodeFixed32(bytes, length);
  data_.insert(data_.end(), bytes, bytes + 4);
  data_.insert(data_.end(), value.begin(), value.end());
}

void Deserializer::Need(std::size_t start, std::size_t at, std::size_t count) const {
  // Comparing with the bytes left avoids the sum at + count, which could overflow for a huge
  // length.
  if (at > size_ || size_ - at < count) throw static_cast<std::uint64_t>(start);
}

std::size_t Deserializer::CheckType(const char tag[4]) {
  Need(offset_, offset_, 4);
  if (std::memcmp(data_ + offset_, tag, 4) != 0) throw static_cast<std::uint64_t>(offset_);
  return offset_ + 4;
}

std::uint32_t Deserializer::GetDword() {
  const std::size_t at = CheckType(kDword);
  Need(offset_, at, 4);
  const std::uint32_t value = Common::DecodeFixed32(data_ + at);
  offset_ = at + 4;
  return value;
}

bool Deserializer::GetBool() {
  const std::size_t at = CheckType(kBool);
  Need(offset_, at, 1);
  const bool value = data_[at] != 0;
  offset_ = at + 1;
  return value;
}

std::string Deserializer::GetString() {
  const std::size_t at = CheckType(kString);
  Need(offset_, at, 4);
  const std::uint32_t length = Common::DecodeFixed32(data_ + at);
  // The length comes from the stream, so it is checked before the string is built.
  Need(offset_, at + 4, length);
  std::string value(reinterpret_cast<const char*>(data_ + at + 4), length);
  offset_ = at + 4 + length;
  return value;
}

}  // namespace Logging
