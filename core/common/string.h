#pragma once

#include <concepts>
#include <cstddef>
#include <string>

namespace Common {

// The shared text type: UTF-16 code units. Narrow std::string values hold UTF-8.
using String = std::basic_string<unsigned short>;

// UTF-16 -> UTF-8. count is a unit count, (size_t)-1 meaning "up to the NUL"; a NUL unit ends
// the text in any case. Lone surrogates are written as 3-byte sequences of their own value.
// Always returns true.
bool ConvertToUtf8(std::string& out, const unsigned short* text, size_t count);

// UTF-8 -> UTF-16. count is a byte count, (size_t)-1 meaning "up to the NUL". Bad, cut or
// overlong sequences still produce output (U+FFFD or the decoded value) and make the result false.
bool ConvertFromUtf8(String& out, const char* text, size_t count);

// Full Unicode case mapping for the default locale; false (text unchanged) when it fails.
bool ConvertToUpperCase(String& text);
bool ConvertToLowerCase(String& text);

// UTF-8 C text or std::string -> String; a null pointer gives the empty text. Bad bytes arrive
// as U+FFFD; an embedded NUL ends the text.
String ToString(const char* text);
String ToString(char* text);
String ToString(const std::string& text);

// UTF-16 -> UTF-8; a null pointer gives the empty text.
std::string ToStdString(const String& text);
std::string ToStdString(const unsigned short* text);

namespace Internal {
String UnsignedToString(unsigned long long value);
String SignedToString(long long value);

// The vector paths the UTF conversions may take: the widest the processor runs, unless a test
// narrows them to run the others. Returns the previous setting.
enum class TextPaths { Portable, Ssse3, Avx2 };
TextPaths LimitTextPaths(TextPaths paths);
}  // namespace Internal

// Decimal text of a number ("%llu" for unsigned, "%lli" for signed types).
template <std::integral T>
String ToString(T value) {
  if constexpr (std::is_signed_v<T>) {
    return Internal::SignedToString(static_cast<long long>(value));
  } else {
    return Internal::UnsignedToString(static_cast<unsigned long long>(value));
  }
}

// Length of a NUL-terminated UTF-16 text.
size_t StringLength(const unsigned short* text);

extern const std::string NewLineStdString;  // "\r\n"

namespace Internal {

// Copy of text without the leading (LeftTrim) or trailing (RightTrim) characters that occur in set.
template <class C>
std::basic_string<C> LeftTrim(const std::basic_string<C>& text, const std::basic_string<C>& set) {
  const auto first = text.find_first_not_of(set);
  return first == std::basic_string<C>::npos ? std::basic_string<C>() : text.substr(first);
}

template <class C>
std::basic_string<C> RightTrim(const std::basic_string<C>& text, const std::basic_string<C>& set) {
  const auto last = text.find_last_not_of(set);
  return last == std::basic_string<C>::npos ? std::basic_string<C>() : text.substr(0, last + 1);
}

}  // namespace Internal

// Copy of text without carriage returns and line feeds at either end.
std::string TrimNewLine(const std::string& text);

}  // namespace Common
