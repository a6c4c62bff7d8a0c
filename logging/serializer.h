#pragma once

// The tagged byte stream that carries channel configurations between processes: each value is
// a four-character tag and its payload, no padding, integers little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Logging {

class Serializer {
 public:
  void PutDword(std::uint32_t value);
  void PutBool(bool value);
  void PutString(const std::string& value);

  const std::vector<std::uint8_t>& Data() const { return data_; }

 private:
  void PutTag(const char tag[4]);
  std::vector<std::uint8_t> data_;
};

// Reads a Serializer's stream. A short or mistagged value throws the byte offset (uint64_t)
// at which that value starts; the read offset stays there.
class Deserializer {
 public:
  Deserializer(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  explicit Deserializer(const std::vector<std::uint8_t>& data) : Deserializer(data.data(), data.size()) {}

  std::uint32_t GetDword();
  bool GetBool();
  std::string GetString();

  std::size_t Offset() const { return offset_; }
  std::size_t Remaining() const { return size_ - offset_; }

 private:
  std::size_t CheckType(const char tag[4]);  // returns the offset of the payload
  void Need(std::size_t start, std::size_t at, std::size_t count) const;

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace Logging
