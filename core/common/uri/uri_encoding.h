#pragma once

#include <map>
#include <string>

#include "core/common/error.h"
#include "core/common/string.h"

// Percent-encoding of URI components and the conversions between Common::String and the
// UTF-8 bytes the URI lexer reads. Nothing here keeps state.
namespace Common {

// Flag bits of EncodeSymbols: each leaves its characters unescaped beyond the always-allowed
// set ("!$'()*,-.0-9A-Z_a-z|~").
enum UriAllowed : unsigned int {
  kUriAllowSlash = 1,        // "/" and the backslash
  kUriAllowQuestion = 2,     // "?"
  kUriAllowColon = 4,        // ":"
  kUriAllowAmpersand = 8,    // "&"
  kUriAllowEquals = 16,      // "="
  kUriAllowPlus = 32,        // "+"
  kUriAllowAt = 64,          // "@"
  kUriAllowPercent = 128,    // "%"
  kUriAllowSemicolon = 256,  // ";"
};

// Escapes every byte that the flags do not allow as "%" and two lower-case hex digits.
std::string EncodeSymbols(const std::string& text, unsigned int flags);
// The same on the UTF-8 form of text (up to its first 0 unit).
String EncodeSymbols(const String& text, unsigned int flags);

// Decodes "%XY" escapes; a "%" among the last two bytes stays as it is. Throws 0x260006 (cause
// 0x260005) at an escape whose two characters are not both hexadecimal digits.
std::string DecodeSymbols(const std::string& text);
// The same on the UTF-8 form of text; also throws 0x260003 when the result is not UTF-8. The
// result ends at the first decoded zero byte.
String DecodeSymbols(const String& text);

// Splits "name=value&..." into result (emptied first). Values are percent-decoded, names are
// not; the first value of a name wins; empty names are skipped. Bit 0 of flags lower-cases names.
void ParseUriQuery(const String& query, std::map<String, String>& result, unsigned int flags);

}  // namespace Common

namespace UriImpl {

bool IsAllowedInUri(unsigned char c, unsigned int flags);
// 0 to 15; throws 0x260005 for any other byte.
unsigned int StringToHexDigit(unsigned char c);
// UTF-8 up to the first zero byte -> Common::String; throws 0x260003 when it is not UTF-8.
Common::String ToString(const std::string& text);
Common::String ToString(const char* text);
// The same on the first n bytes of text, which hold no zero byte.
Common::String ToString(const char* text, size_t n);
// Common::String up to its first 0 unit -> UTF-8.
std::string ToIdentifier(const Common::String& text);
inline bool IsSlash(unsigned short c) { return c == '/' || c == '\\'; }

}  // namespace UriImpl

// A narrow text widened byte by byte into 16-bit units (no UTF-8 decoding), with a closing 0.
// A null text gives no array.
class printf_buffer {
 public:
  explicit printf_buffer(const char* text);
  ~printf_buffer();
  printf_buffer(const printf_buffer&) = delete;
  printf_buffer& operator=(const printf_buffer&) = delete;

  const unsigned short* data() const { return units_; }

 private:
  unsigned short* units_ = nullptr;
};
