#include "core/common/message_table.h"

#include <cstddef>
#include <cstring>

namespace {

// Turns a char16_t literal into an array of the table's unit type at compile time.
template <std::size_t N>
struct WideText {
  unsigned short units[N];
  consteval WideText(const char16_t (&text)[N]) : units{} {
    for (std::size_t i = 0; i < N; ++i) units[i] = static_cast<unsigned short>(text[i]);
  }
};

// Narrow texts are handed out through the UTF-16 pointer of the entry; keep them 2-aligned.
template <std::size_t N>
struct NarrowText {
  alignas(2) char bytes[N];
  consteval NarrowText(const char (&text)[N]) : bytes{} {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = text[i];
  }
};

#define MESSAGE_TEXT(name, text) constexpr WideText name##_units{text};
#define MESSAGE_NARROW_TEXT(name, text) constexpr NarrowText name##_bytes{text};
#include "core/common/message_table_entries.inc"
#undef MESSAGE_TEXT
#undef MESSAGE_NARROW_TEXT

}  // namespace

#define MESSAGE_TEXT(name, text) const TextFromMessageFile name{name##_units.units};
#define MESSAGE_NARROW_TEXT(name, text) \
  const TextFromMessageFile name{reinterpret_cast<const unsigned short*>(name##_bytes.bytes)};
#include "core/common/message_table_entries.inc"
#undef MESSAGE_TEXT
#undef MESSAGE_NARROW_TEXT

const void* _TextsFromMessageFileBase = nullptr;

// Weak: a deliverable that reads its texts from a loaded message file links its own.
__attribute__((weak)) const unsigned short* GetTextFromMessageFile(const TextFromMessageFile& entry) {
  return entry.text;
}

const char* GetNarrowTextFromMessageFile(const TextFromMessageFile& entry) {
  return reinterpret_cast<const char*>(entry.text);
}

bool IsTextInMessageFile(const void* text) {
  const void* base = _TextsFromMessageFileBase;
  if (base == nullptr || text == nullptr) return false;
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  const auto t = reinterpret_cast<std::uintptr_t>(text);
  if (t < b) return false;
  std::uint32_t size;
  std::memcpy(&size, base, sizeof size);
  return t - b < size;
}
