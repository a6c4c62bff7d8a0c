/*
 * Escapes and unescapes URI text by looking bytes up in two constant tables, one for the bytes
 * that may stay and one for hex digit values. The routines on Common::String go through UTF-8:
 * they convert, work on bytes and convert back. Query splitting builds on the decoder, and
 * decoding errors travel up as exceptions. The tables are never written after their construction,
 * so calls share no changing state.
 */
#include "core/common/uri/uri_encoding.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "core/common/message_table.h"
#include "core/common/uri/uri_errors.h"

namespace {

// Bit 9 marks the always-allowed bytes; bits 0 to 8 the byte that each flag bit lets through.
constexpr unsigned int kAlways = 1u << 9;

// A byte left at 0 is escaped whatever the flags. A flagged byte stays only if its bit is passed:
// '/' has bit 1, so flags 7 keep it and flags 56 do not.
struct AllowTable {
  unsigned short bits[256] = {};
  constexpr AllowTable() {
    for (unsigned char c : std::string_view("!$'()*,-._|~")) bits[c] = kAlways;
    for (int c = '0'; c <= '9'; ++c) bits[c] = kAlways;
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] = kAlways;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] = kAlways;
    const std::pair<unsigned char, unsigned short> flagged[] = {
        {'/', Common::kUriAllowSlash},    {'\\', Common::kUriAllowSlash},    {'?', Common::kUriAllowQuestion},
        {':', Common::kUriAllowColon},    {'&', Common::kUriAllowAmpersand}, {'=', Common::kUriAllowEquals},
        {'+', Common::kUriAllowPlus},     {'@', Common::kUriAllowAt},        {'%', Common::kUriAllowPercent},
        {';', Common::kUriAllowSemicolon}};
    for (const auto& [c, bit] : flagged) bits[c] = bit;
  }
};

constexpr AllowTable kAllow;

// -1 for a byte that is not a hexadecimal digit.
struct HexTable {
  signed char value[256] = {};
  constexpr HexTable() {
    // Has to run before the digit loops: an entry left at 0 would read as the digit 0.
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<signed char>(c - 'A' + 10);
  }
};

constexpr HexTable kHex;

std::string Utf8Of(const Common::String& text) {
  std::string bytes;
  Common::ConvertToUtf8(bytes, text.c_str(), text.size());
  return bytes;
}

}  // namespace

namespace UriImpl {

bool IsAllowedInUri(unsigned char c, unsigned int flags) {
  // The mask drops flag bits above 8, and kAlways is added to any flags, so the plain bytes pass
  // even with flags 0.
  return (kAllow.bits[c] & (kAlways | (flags & 0x1FFu))) != 0;
}

unsigned int StringToHexDigit(unsigned char c) {
  const int value = kHex.value[c];
  if (value < 0) {
    throw Common::IncorrectUriSymbolError(COMMON_LINE_TAG, GetTextFromMessageFile(TEXT_URI_INCORRECT_SYMBOL), c);
  }
  return static_cast<unsigned int>(value);
}

Common::String ToString(const char* text) { return ToString(text, std::strlen(text)); }

Common::String ToString(const char* text, size_t n) {
  Common::String result;
  if (!Common::ConvertFromUtf8(result, text, n)) {
    throw Common::StringConvertError(COMMON_LINE_TAG, GetTextFromMessageFile(TEXT_URI_CANNOT_CONVERT_STRING), text, n);
  }
  return result;
}

// Passing c_str() drops the length, so the text ends at its first zero byte.
Common::String ToString(const std::string& text) { return ToString(text.c_str()); }

std::string ToIdentifier(const Common::String& text) { return Utf8Of(text); }

}  // namespace UriImpl

namespace Common {

std::string EncodeSymbols(const std::string& text, unsigned int flags) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (UriImpl::IsAllowedInUri(c, flags)) {
      result.push_back(ch);
    } else {
      // The unsigned value keeps both indexes within 0 to 15: '/' is 0x2f, which gives digits 2
      // and 15, so "%2f".
      const char escape[3] = {'%', kDigits[c >> 4], kDigits[c & 15]};
      result.append(escape, 3);
    }
  }
  return result;
}

String EncodeSymbols(const String& text, unsigned int flags) {
  // The escaped form is pure ASCII: widening it byte by byte is its UTF-16 form.
  const std::string encoded = EncodeSymbols(Utf8Of(text), flags);
  return String(encoded.begin(), encoded.end());
}

std::string DecodeSymbols(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  try {
    while (i < n) {
      // Two more bytes must follow the percent sign: in "5%4" i is 1 and n is 3, so the sign is
      // copied as plain text.
      if (text[i] == '%' && i + 2 < n) {
        const unsigned int high = UriImpl::StringToHexDigit(static_cast<unsigned char>(text[i + 1]));
        const unsigned int low = UriImpl::StringToHexDigit(static_cast<unsigned char>(text[i + 2]));
        // "%2F" gives 2 * 16 + 15 = 47, the slash.
        result.push_back(static_cast<char>(high * 16 + low));
        i += 3;
      } else {
        result.push_back(text[i]);
        ++i;
      }
    }
  } catch (const Error& cause) {
    // The digit error names just one character, so it becomes the cause of an error that carries
    // the whole text.
    Error error =
        DecodeStringError(COMMON_LINE_TAG, GetTextFromMessageFile(TEXT_URI_INCORRECT_STRING), text.data(), text.size());
    error.AddSuberror(cause);
    throw error;
  }
  return result;
}

// Escapes become bytes before UTF-8 is checked, so the two escapes of "%C3%A9" join into one
// character.
String DecodeSymbols(const String& text) { return UriImpl::ToString(DecodeSymbols(Utf8Of(text))); }

void ParseUriQuery(const String& query, std::map<String, String>& result, unsigned int flags) {
  // Pairs are added one by one after this, so an exception leaves those found before the bad
  // value.
  result.clear();
  const unsigned short* p = query.c_str();
  const unsigned short* const end = p + StringLength(p);
  while (p < end) {
    const unsigned short* name_end = p;
    while (name_end < end && *name_end != '=' && *name_end != '&') ++name_end;
    String name(p, name_end);
    if ((flags & 1) != 0) ConvertToLowerCase(name);
    String value;
    p = name_end;
    if (p < end && *p == '=') {
      const unsigned short* value_end = ++p;
      while (value_end < end && *value_end != '&') ++value_end;
      // Decoding comes after the split, so an escaped "%26" stays part of the value instead of
      // ending it.
      value = DecodeSymbols(String(p, value_end));
      p = value_end;
    }
    // emplace leaves an existing key alone, which is what makes the first value win; with bit 0
    // set, "A" and "a" are the same key.
    if (!name.empty()) result.emplace(std::move(name), std::move(value));
    // p is now at the end or on '&'. Stepping over it keeps the loop moving, even for "&&".
    if (p < end && *p == '&') ++p;
  }
}

}  // namespace Common

printf_buffer::printf_buffer(const char* text) {
  if (text == nullptr) return;
  const auto length = static_cast<std::uint32_t>(std::strlen(text));
  units_ = new unsigned short[length + 1];
  // Going through unsigned char keeps 0xC3 as 0x00C3; a signed char would widen to 0xFFC3.
  for (std::uint32_t i = 0; i < length; ++i) units_[i] = static_cast<unsigned char>(text[i]);
  units_[length] = 0;
}

printf_buffer::~printf_buffer() { delete[] units_; }
