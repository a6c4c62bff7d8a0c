#pragma once

#include <cstddef>
#include <initializer_list>

#include "core/common/error.h"

// Error kinds with named fields: one block holds the message (copied, or referenced when it
// lies in the message table), two numbers and up to six texts, all inside the allocation, so
// the default copy and destructor serve every kind made here.
namespace Ostro::ErrorFields {

constexpr std::size_t kMaxTexts = 6;

// One text field: narrow (bytes of UTF-8) or wide (UTF-16 units); null data stores it absent.
struct Text {
  const void* data;
  std::size_t units;  // without the terminating zero
  bool wide;
};

inline Text Narrow(const char* data, std::size_t bytes) { return {data, bytes, false}; }
inline Text Wide(const unsigned short* data, std::size_t units) { return {data, units, true}; }

// Code 0 gives success. Lack of memory gives the shared out-of-memory block.
[[nodiscard]] Common::Error Make(Common::LineTag tag, unsigned int code, const ErrorMetaclass* kind,
                                 const unsigned short* message, unsigned long long number,
                                 std::initializer_list<Text> texts);

// The same with a second number.
[[nodiscard]] Common::Error Make(Common::LineTag tag, unsigned int code, const ErrorMetaclass* kind,
                                 const unsigned short* message, unsigned long long number, unsigned long long second,
                                 std::initializer_list<Text> texts);

// The stored number, and the text at index (null when absent), of a block made by Make.
unsigned long long Number(const Common::Error::ErrorData* block);
unsigned long long SecondNumber(const Common::Error::ErrorData* block);
const char* NarrowAt(const Common::Error::ErrorData* block, std::size_t index);
const unsigned short* WideAt(const Common::Error::ErrorData* block, std::size_t index);

}  // namespace Ostro::ErrorFields
