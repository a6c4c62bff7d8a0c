// The URI lexer, written by hand. The grammar is RFC 3986's with this system's own departures:
// the backslash is a slash, a blank and bytes from 0x80 up are unreserved, "|" is a
// sub-delimiter, a scheme has two characters or more and may hold "_", the only IP literal is
// "[]", IPv4 octets are bounded by value, only the user name of the user information is kept,
// and only absolute URIs are read.
//
// It replaced a lexer generated from that grammar, and keeps its every observable choice: the
// same language, the same alternative where they overlap, the same parts, and the same error
// descriptions with the same columns (the column of the character the lexer stopped at, counted
// from 1). Where the generated lexer tried an alternative it looked ahead; here the same test
// scans ahead once and the real match reuses what it found.
//
// Every character is one lookup in a table of classes, runs of plain characters are skipped in
// one loop, and a part is converted once, from its slice of the input, when its rule has matched.
#include "core/common/uri/uri_lexer.h"

#include <cctype>
#include <cstdint>
#include <string_view>

#include "core/common/uri/uri_encoding.h"

namespace {

using Common::String;

// Character classes. A run class never holds "%": escapes are checked apart.
enum : std::uint16_t {
  kSymbol = 1 << 0,      // first character of a scheme
  kSchemeRest = 1 << 1,  // later characters of a scheme
  kName = 1 << 2,        // unreserved and sub-delimiters: user name, registered name
  kUserInfo = 1 << 3,    // kName and ":": user name, ":" and password
  kPath = 1 << 4,        // kName, ":", "@" and both slashes: path segments and their slashes
  kTail = 1 << 5,        // kPath and "?": query and fragment
  kDigit = 1 << 6,
  kHex = 1 << 7,
};

struct ClassTable {
  std::uint16_t bits[256] = {};
  constexpr void Add(std::string_view chars, std::uint16_t cls) {
    for (const char c : chars) bits[static_cast<unsigned char>(c)] |= cls;
  }
  constexpr void AddRange(int first, int last, std::uint16_t cls) {
    for (int c = first; c <= last; ++c) bits[c] |= cls;
  }
  constexpr ClassTable() {
    constexpr std::uint16_t kNamed = kName | kUserInfo | kPath | kTail;
    AddRange('A', 'Z', kSymbol | kSchemeRest | kNamed);
    AddRange('a', 'z', kSymbol | kSchemeRest | kNamed);
    AddRange(0x80, 0xFF, kSymbol | kSchemeRest | kNamed);
    AddRange('0', '9', kSchemeRest | kNamed | kDigit | kHex);
    AddRange('A', 'F', kHex);
    AddRange('a', 'f', kHex);
    Add("+-._", kSchemeRest);
    Add(" -._~", kNamed);         // the rest of the unreserved characters
    Add("!$&'()*+,;=|", kNamed);  // sub-delimiters
    Add(":", kUserInfo | kPath | kTail);
    Add("@", kPath | kTail);
    Add("/\\", kPath | kTail);
    Add("?", kTail);
  }
};

constexpr ClassTable kClasses;

constexpr int kEnd = -1;

// A character as the generated lexer's runtime named it in its errors.
std::string CharName(int c) {
  if (c == kEnd) return "EOF";
  c &= 0xFF;
  if (std::isprint(c)) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string{'0', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

bool IsSlash(int c) { return c == '/' || c == '\\'; }

// Digits beyond the signed 32-bit range keep the largest value.
template <class Unit>
int PortValue(const Unit* digits, size_t n) {
  long long value = 0;
  for (size_t i = 0; i < n; ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<int>(value);
}

// The slice's bytes, "A" to "Z" lower-cased when asked.
template <class Unit>
std::string Narrow(const Unit* text, size_t n, bool lower) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    unsigned int c = text[i];
    if (lower && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    bytes[i] = static_cast<char>(c);
  }
  return bytes;
}

// A part from its slice of the input: decoded when it holds escapes, then read as UTF-8.
String Recorded(const unsigned char* text, size_t n, bool escaped, bool lower) {
  const char* bytes = reinterpret_cast<const char*>(text);
  if (!lower && !escaped) return UriImpl::ToString(bytes, n);
  const std::string copy = Narrow(text, n, lower);
  if (!escaped) return UriImpl::ToString(copy.data(), copy.size());
  return UriImpl::ToString(Common::DecodeSymbols(copy));
}

// The same for units below 0x80: without escapes they are the part's UTF-16 form already.
String Recorded(const unsigned short* text, size_t n, bool escaped, bool lower) {
  if (escaped) return UriImpl::ToString(Common::DecodeSymbols(Narrow(text, n, lower)));
  String part(text, text + n);
  if (lower) {
    for (unsigned short& c : part) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned short>(c + ('a' - 'A'));
    }
  }
  return part;
}

template <class Unit>
class Lexer {
 public:
  Lexer(const Unit* text, size_t n, UriImpl::UriParts& parts) : text_(text), n_(n), parts_(parts) {}

  UriImpl::LexOutcome Run() {
    if (!Uri()) return UriImpl::LexOutcome{false, pos_, std::move(error_)};
    return UriImpl::LexOutcome{true, pos_, {}};
  }

 private:
  int At(size_t i) const { return i < n_ ? static_cast<int>(text_[i]) : kEnd; }
  std::uint16_t ClassOf(size_t i) const {
    if (i >= n_) return 0;
    const unsigned int c = text_[i];
    return c < 256 ? kClasses.bits[c] : 0;
  }
  bool Is(size_t i, std::uint16_t cls) const { return (ClassOf(i) & cls) != 0; }

  String Part(size_t from, size_t to, bool escaped, bool lower = false) const {
    return Recorded(text_ + from, to - from, escaped, lower);
  }

  // The errors of the generated lexer, at the character at i.
  bool Unexpected(size_t i) {
    error_ = "line 1:" + std::to_string(i + 1) + ": unexpected char: " + CharName(At(i));
    pos_ = i;
    return false;
  }
  bool Expecting(size_t i, char expected) {
    error_ =
        "line 1:" + std::to_string(i + 1) + ": expecting '" + CharName(expected) + "', found '" + CharName(At(i)) + "'";
    pos_ = i;
    return false;
  }

  bool EscapeAt(size_t i) const { return Is(i + 1, kHex) && Is(i + 2, kHex); }

  // Moves over characters of cls and escapes from pos_; an escape without two hexadecimal
  // digits stops the run with an error at the first character that is not one.
  bool Run(std::uint16_t cls, bool& escaped) {
    for (;;) {
      while (Is(pos_, cls)) ++pos_;
      if (At(pos_) != '%') return true;
      if (!Is(pos_ + 1, kHex)) return Unexpected(pos_ + 1);
      if (!Is(pos_ + 2, kHex)) return Unexpected(pos_ + 2);
      pos_ += 3;
      escaped = true;
    }
  }

  // URI = SCHEME ":" HIER_PART [ "?" QUERY ] [ "#" FRAGMENT ]
  bool Uri() {
    // A symbol, then at least one more scheme character.
    if (!Is(0, kSymbol)) return Unexpected(0);
    if (!Is(1, kSchemeRest)) return Unexpected(1);
    pos_ = 2;
    while (Is(pos_, kSchemeRest)) ++pos_;
    parts_.scheme = Part(0, pos_, false, true);
    if (At(pos_) != ':') return Expecting(pos_, ':');
    ++pos_;
    if (!HierPart()) return false;
    if (At(pos_) == '?') {
      const size_t from = ++pos_;
      bool escaped = false;
      if (!Run(kTail, escaped)) return false;
      parts_.query = Part(from, pos_, escaped);
    }
    if (At(pos_) == '#') {
      const size_t from = ++pos_;
      bool escaped = false;
      if (!Run(kTail, escaped)) return false;
      parts_.fragment = Part(from, pos_, escaped);
    }
    return true;
  }

  // Two slashes: the authority, then a path that is empty or starts with a slash. Otherwise
  // the absolute, rootless or empty path, which all come to the longest run of path characters.
  bool HierPart() {
    if (IsSlash(At(pos_)) && IsSlash(At(pos_ + 1))) {
      pos_ += 2;
      if (!Authority()) return false;
      if (!IsSlash(At(pos_))) return true;  // no path: it stays empty
    }
    const size_t from = pos_;
    bool escaped = false;
    if (!Run(kPath, escaped)) return false;
    parts_.path = Part(from, pos_, escaped);
    return true;
  }

  // The user information and its "@" match exactly when the characters up to the first "@" are
  // all ones it may hold, escapes complete. Returns where that "@" is, or n_ for none.
  size_t UserInfoEnd() const {
    size_t i = pos_;
    for (;;) {
      while (Is(i, kUserInfo)) ++i;
      const int c = At(i);
      if (c == '@') return i;
      if (c != '%' || !EscapeAt(i)) return n_;
      i += 3;
    }
  }

  // AUTHORITY = [ USERINFO "@" ] HOST [ ":" PORT ]
  bool Authority() {
    const size_t at = UserInfoEnd();
    if (at != n_) {
      // The user name ends at the first ":"; what follows up to the "@" is the password.
      size_t name_end = pos_;
      bool escaped = false;
      for (; name_end < at && At(name_end) != ':'; ++name_end) escaped |= At(name_end) == '%';
      parts_.username = Part(pos_, name_end, escaped);
      pos_ = at + 1;
    }
    const size_t from = pos_;
    bool escaped = false;
    if (Is(pos_, kDigit) && Ipv4Ahead()) {
      // Ipv4Ahead left pos_ after the fourth octet.
    } else if (At(pos_) == '[') {
      if (At(pos_ + 1) != ']') return Expecting(pos_ + 1, ']');
      pos_ += 2;
    } else if (!RegName(escaped)) {
      return Unexpected(from);
    }
    parts_.host = Part(from, pos_, escaped, true);
    if (At(pos_) == ':') {
      const size_t digits = ++pos_;
      while (Is(pos_, kDigit)) ++pos_;
      parts_.port = PortValue(text_ + digits, pos_ - digits);
    }
    return true;
  }

  // Four octets of one to three digits (three taken when there are three), each at most 255,
  // separated by dots; what follows the fourth octet is not looked at. On success pos_ is
  // after the address; on failure it has not moved.
  bool Ipv4Ahead() {
    size_t i = pos_;
    for (int octet = 0; octet < 4; ++octet) {
      if (octet > 0 && At(i++) != '.') return false;
      int value = 0;
      int digits = 0;
      while (digits < 3 && Is(i, kDigit)) {
        value = value * 10 + (At(i) - '0');
        ++digits;
        ++i;
      }
      if (digits == 0 || value > 255) return false;
    }
    pos_ = i;
    return true;
  }

  // A registered name, possibly empty; refused (pos_ unmoved) when an incomplete escape comes
  // before the first character it may not hold.
  bool RegName(bool& escaped) {
    size_t i = pos_;
    for (;;) {
      while (Is(i, kName)) ++i;
      if (At(i) != '%') break;
      if (!EscapeAt(i)) return false;
      i += 3;
      escaped = true;
    }
    pos_ = i;
    return true;
  }

  const Unit* text_;
  size_t n_;
  UriImpl::UriParts& parts_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

namespace UriImpl {

LexOutcome LexUri(const unsigned char* text, size_t n, UriParts& parts) {
  return Lexer<unsigned char>(text, n, parts).Run();
}

LexOutcome LexUri(const unsigned short* text, size_t n, UriParts& parts) {
  return Lexer<unsigned short>(text, n, parts).Run();
}

}  // namespace UriImpl
