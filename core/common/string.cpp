/*
 * Converts between UTF-16 String, UTF-8 and number text, maps case and trims line ends. The text
 * overloads of ToString and ToStdString funnel into their pointer forms, which stop at the first
 * NUL and drop the conversion's success flag. Numbers are printed into a stack buffer and widened
 * one byte per unit.
 */
#include "core/common/string.h"

#include <unicode/unistr.h>

#include <cstdio>
#include <cstring>

namespace Common {

const std::string NewLineStdString = "\r\n";

namespace {

String Widen(const char* digits) {
  String out;
  for (; *digits != '\0'; ++digits) out.push_back(static_cast<unsigned char>(*digits));
  return out;
}

bool MapCase(String& text, bool upper) {
  // A read-only alias: ICU copies on write, so the input stays untouched on failure.
  icu::UnicodeString alias(false, reinterpret_cast<const char16_t*>(text.data()), static_cast<int32_t>(text.size()));
  if (upper) {
    alias.toUpper();
  } else {
    alias.toLower();
  }
  // ICU marks the string bogus when it runs out of memory; returning before the assign keeps the
  // caller's text.
  if (alias.isBogus()) return false;
  const auto* units = reinterpret_cast<const unsigned short*>(alias.getBuffer());
  if (units == nullptr) return false;
  // The mapped length can differ from the input's: upper-casing "ß" gives "SS".
  text.assign(units, static_cast<size_t>(alias.length()));
  return true;
}

}  // namespace

namespace Internal {

String UnsignedToString(unsigned long long value) {
  // The longest value, 18446744073709551615, needs 20 characters and the NUL.
  char buffer[30];
  std::snprintf(buffer, sizeof buffer, "%llu", value);
  return Widen(buffer);
}

String SignedToString(long long value) {
  char buffer[30];
  std::snprintf(buffer, sizeof buffer, "%lli", value);
  return Widen(buffer);
}

}  // namespace Internal

bool ConvertToUpperCase(String& text) { return MapCase(text, true); }
bool ConvertToLowerCase(String& text) { return MapCase(text, false); }

String ToString(const char* text) {
  String out;
  if (text != nullptr) ConvertFromUtf8(out, text, static_cast<size_t>(-1));
  return out;
}

String ToString(char* text) { return ToString(static_cast<const char*>(text)); }

String ToString(const std::string& text) { return ToString(text.c_str()); }

std::string ToStdString(const String& text) { return ToStdString(text.c_str()); }

std::string ToStdString(const unsigned short* text) {
  std::string out;
  if (text != nullptr) ConvertToUtf8(out, text, static_cast<size_t>(-1));
  return out;
}

std::string TrimNewLine(const std::string& text) {
  // The constant serves as a set of characters, so "\n\r\nab\r" gives "ab".
  return Internal::RightTrim(Internal::LeftTrim(text, NewLineStdString), NewLineStdString);
}

}  // namespace Common
