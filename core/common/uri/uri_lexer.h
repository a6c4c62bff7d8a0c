#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/mutex.h"
#include "core/common/string.h"

// The URI lexer (generated from URIParser.g) and the parse that feeds it: private to the URI
// value, declared here so that the tests can hold every part it records against the reference
// lexer in testing/.
namespace UriImpl {

// The parts of one absolute URI, percent-decoded; a part that is absent keeps the value here.
struct UriParts {
  Common::String scheme;
  Common::String username;
  Common::String host;
  int port = -1;
  Common::String path;
  Common::String query;
  Common::String fragment;
};

// What one run of the URI rule came to: matched, stopping before `end` (what follows is not
// the lexer's concern), or refused, with `error` describing where and why in the words of the
// generated lexer ("line 1:6: unexpected char: 'g'").
struct LexOutcome {
  bool matched = false;
  size_t end = 0;
  std::string error;
};

// Character classes the lexer's look-ahead tests ask about.
enum : std::uint8_t {
  kUriName = 1 << 0,      // unreserved and sub-delimiters: user name, registered name
  kUriUserInfo = 1 << 1,  // kUriName and ":": user name, ":" and password
  kUriDigit = 1 << 2,
  kUriHex = 1 << 3,
};

struct UriClassTable {
  std::uint8_t bits[256] = {};
  constexpr void Add(std::string_view chars, std::uint8_t cls) {
    for (const char c : chars) bits[static_cast<unsigned char>(c)] |= cls;
  }
  constexpr void AddRange(int first, int last, std::uint8_t cls) {
    for (int c = first; c <= last; ++c) bits[c] |= cls;
  }
  constexpr UriClassTable() {
    constexpr std::uint8_t kNamed = kUriName | kUriUserInfo;
    AddRange('A', 'Z', kNamed);
    AddRange('a', 'z', kNamed);
    AddRange(0x80, 0xFF, kNamed);
    AddRange('0', '9', kNamed | kUriDigit | kUriHex);
    AddRange('A', 'F', kUriHex);
    AddRange('a', 'f', kUriHex);
    Add(" -._~", kNamed);         // the rest of the unreserved characters
    Add("!$&'()*+,;=|", kNamed);  // sub-delimiters
    Add(":", kUriUserInfo);
  }
};

inline constexpr UriClassTable kUriClasses;

// c is a character of the lexer (a byte, or the end of input, which is in no class).
inline bool IsUriClass(int c, unsigned int cls) {
  return static_cast<unsigned int>(c) < 256 && (kUriClasses.bits[c] & cls) != 0;
}

// A part from its slice of n bytes of the input: decoded when it holds escapes, then read as
// UTF-8; "A" to "Z" lower-cased first when asked. units, when not null, holds the same
// characters as 16-bit units below 0x80, which are the part's UTF-16 form already.
Common::String RecordedPart(const unsigned char* bytes, const unsigned short* units, size_t n, bool lower);

// The value of n digits; digits beyond the signed 32-bit range keep the largest value.
int PortValue(const unsigned char* digits, size_t n);

// Runs the URI rule once over the n characters at text and records the parts it matches. The
// characters are the bytes of UTF-8 text; the second form reads 16-bit units that must all be
// below 0x80, so that each stands for the byte of the same value. A part whose decoded bytes are
// not UTF-8 throws 0x260003 as it is recorded, before anything after it is read.
[[nodiscard]] LexOutcome LexUri(const unsigned char* text, size_t n, UriParts& parts);
[[nodiscard]] LexOutcome LexUri(const unsigned short* text, size_t n, UriParts& parts);
// The first form over bytes that are units below 0x80 narrowed, with the units at hand: parts
// are copied from the units instead of being converted from UTF-8.
[[nodiscard]] LexOutcome LexUri(const unsigned char* bytes, const unsigned short* units, size_t n, UriParts& parts);

// The parts of text as Common::Uri keeps them: paths become "file:" URIs, ftp, smb and nfs
// addresses are escaped, and the lexer runs under mutex. Throws the URI module's errors.
UriParts ParseUri(Mutex& mutex, const Common::String& text);

}  // namespace UriImpl
