// The URI lexer. ANTLR 2 generates URIParser from this file at build time. The rules follow
// RFC 3986 with this system's own departures: the backslash is a slash, a blank and bytes from
// 0x80 up are unreserved, "|" is a sub-delimiter, a scheme has two characters or more and may
// hold "_", the only IP literal is "[]", IPv4 octets are bounded by value, only the user name of
// the user information is kept, and only absolute URIs are read.
//
// Written for speed, with the same language, choices, parts and error descriptions as the
// grammar it replaced (kept in testing/ as the reference the tests hold this one against):
// - Every choice is made on the next character, or where alternatives overlap by a look-ahead
//   test over the next characters that holds exactly when the alternative would match; nothing
//   is tried and thrown away.
// - No character is saved as it is matched: consume only moves on, and a part is converted
//   once, from its slice of the input, when its rule has matched.
// - The path alternatives (absolute, rootless, empty, and the path after an authority) all come
//   to the longest run of path characters and slashes, so one loop reads them.
// - The loops spell their character sets out, so that each character is one switch.
//
// The input is the UTF-8 form of the text, one byte per character.

header "pre_include_hpp" {
#include "core/common/string.h"
#include "core/common/uri/uri_lexer.h"
#include "core/common/uri/uri_lexer_input.h"

#include <cstddef>
#include <optional>
#include <string>
#include <typeinfo>
}

options {
  language = "Cpp";
}

class URIParser extends Lexer;
options {
  k = 1;
  charVocabulary = '\u0000'..'\u00FF';
  testLiterals = false;
  caseSensitive = true;
  caseSensitiveLiterals = true;
  // Errors leave the rules: ParseUri turns them into its own error.
  defaultErrorHandler = false;
  // The token type numbers are fixed in URIVocabTokenTypes.txt.
  importVocab = URIVocab;
}

{
public:
  // The recorded parts, percent-decoded. A part that was absent keeps its Init value.
  Common::String scheme;
  Common::String username;
  Common::String host;
  int port = -1;
  Common::String path;
  Common::String query;
  Common::String fragment;

  // The text is also at hand as 16-bit units below 0x80, one for each byte of the input:
  // parts are copied from those instead of being converted from UTF-8. LA, consume and
  // getColumn below override the scanner's; they carry no "override" because the tool writes
  // its own overriders without it, and compilers want one style per class.
  void SetUnits(const unsigned short* units) { units_ = units; }

  int LA(unsigned int i) { return bytes_->At(i); }
  void consume() { bytes_->Advance(); }

  // The column of the next character: nothing is consumed but on the one line.
  int getColumn() const { return static_cast<int>(bytes_->Position()) + 1; }

  // The same steps for the argument types the tool writes (look-ahead distance 1, character
  // literals, ranges of characters): overload resolution takes these over the scanner's
  // virtual ones, so a character test in the rules is inlined instead of being three indirect
  // calls. The rules call match and matchRange with nothing else.
  [[gnu::always_inline]] int LA(int i) { return bytes_->At(static_cast<unsigned int>(i)); }
  using antlr::CharScanner::match;
  using antlr::CharScanner::matchRange;
  [[gnu::always_inline]] void match(char c) { MatchChar(static_cast<unsigned char>(c)); }
  [[gnu::always_inline]] void matchRange(char c1, char c2) {
    MatchRange(static_cast<unsigned char>(c1), static_cast<unsigned char>(c2));
  }
  [[gnu::always_inline]] void matchRange(unsigned char c1, unsigned char c2) { MatchRange(c1, c2); }

  void Init() {
    scheme.clear();
    username.clear();
    host.clear();
    port = -1;
    path.clear();
    query.clear();
    fragment.clear();
  }

private:
  // Over any other input (a byte stream) the lexer reads a copy of all its bytes, so that every
  // part is a slice of memory whatever the input.
  std::string stream_bytes_;
  std::optional<UriLexerInput> stream_input_;
  // Set as the lexer is made, once the scanner holds its input.
  UriLexerInput* bytes_ = AdoptInput();
  const unsigned short* units_ = nullptr;

  UriLexerInput* AdoptInput() {
    antlr::InputBuffer& input = inputState->getInput();
    // The exact type, which is cheaper to ask than a cast: nothing derives from it.
    if (typeid(input) == typeid(UriLexerInput)) return static_cast<UriLexerInput*>(&input);
    for (int c = input.LA(1); c != EOF_CHAR; c = input.LA(1)) {
      stream_bytes_.push_back(static_cast<char>(c));
      input.consume();
    }
    stream_input_.emplace(stream_bytes_);
    return &*stream_input_;
  }

  // Inlined into every rule, with the rare mismatch out of line.
  [[gnu::always_inline]] void MatchChar(int c) {
    const int next = LA(int{1});
    if (next != c) [[unlikely]]
      MismatchedChar(next, c);
    bytes_->Advance();
  }

  [[gnu::always_inline]] void MatchRange(int c1, int c2) {
    const int next = LA(int{1});
    if (next < c1 || next > c2) [[unlikely]]
      MismatchedRange(next, c1, c2);
    bytes_->Advance();
  }

  [[noreturn, gnu::noinline, gnu::cold]] void MismatchedChar(int next, int c) {
    throw antlr::MismatchedCharException(next, c, false, this);
  }

  [[noreturn, gnu::noinline, gnu::cold]] void MismatchedRange(int next, int c1, int c2) {
    throw antlr::MismatchedCharException(next, c1, c2, false, this);
  }

  size_t Position() const { return bytes_->Position(); }

  // The part matched since from, decoded; the host is lower-cased before it is decoded, so
  // "%41" stays a capital.
  Common::String Part(size_t from, bool lower = false) const {
    const size_t n = Position() - from;
    return UriImpl::RecordedPart(bytes_->Data() + from, units_ != nullptr ? units_ + from : nullptr, n, lower);
  }

  int PortFrom(size_t from) const { return UriImpl::PortValue(bytes_->Data() + from, Position() - from); }

  bool Is(unsigned int i, unsigned int cls) { return UriImpl::IsUriClass(LA(i), cls); }

  bool IsSlashAt(unsigned int i) { return LA(i) == '/' || LA(i) == '\\'; }

  // An escape matches only with two hexadecimal digits.
  bool EscapeAt(unsigned int i) { return Is(i + 1, UriImpl::kUriHex) && Is(i + 2, UriImpl::kUriHex); }

  // The user information and its "@" match exactly when the characters up to the first "@" are
  // all ones it may hold, escapes complete.
  bool UserInfoAhead() {
    for (unsigned int i = 1;; ++i) {
      while (Is(i, UriImpl::kUriUserInfo)) ++i;
      const int c = LA(i);
      if (c == '@') return true;
      if (c != '%' || !EscapeAt(i)) return false;
      i += 2;
    }
  }

  // A name matches (possibly empty) unless an incomplete escape comes before the first
  // character it may not hold.
  bool RegNameAhead() {
    for (unsigned int i = 1;; ++i) {
      while (Is(i, UriImpl::kUriName)) ++i;
      if (LA(i) != '%') return true;
      if (!EscapeAt(i)) return false;
      i += 2;
    }
  }

  // The IPv4 address matches exactly when four octets of one to three digits (three taken
  // when there are three), each at most 255, are separated by dots.
  bool Ipv4Ahead() {
    unsigned int i = 1;
    for (int octet = 0; octet < 4; ++octet) {
      if (octet > 0 && LA(i++) != '.') return false;
      int value = 0;
      unsigned int digits = 0;
      while (digits < 3 && Is(i, UriImpl::kUriDigit)) {
        value = value * 10 + (LA(i) - '0');
        ++digits;
        ++i;
      }
      if (digits == 0 || value > 255) return false;
    }
    return true;
  }
}

// A token, when asked for, carries the text matched: the only text this lexer keeps.
URI { const size_t start = Position(); size_t from = 0; }
  : SCHEME { scheme = Part(start, true); }
    ':'
    HIER_PART
    ( '?' { from = Position(); } QUERY { query = Part(from); } )?
    ( '#' { from = Position(); } FRAGMENT { fragment = Part(from); } )?
    { if (_createToken) text.append(reinterpret_cast<const char*>(bytes_->Data()) + start, Position() - start); }
  ;

protected SCHEME
  : ( 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' ) ( '0'..'9' | '+' | '-' | '.' | '_' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' )+
  ;

// After an authority the path is empty or starts with a slash. The slashes are written out
// rather than called as SLASH: a call of a rule costs more than the character test.
protected HIER_PART { size_t from = 0; }
  : ( { IsSlashAt(2) }? ( '/' | '\\' ) ( '/' | '\\' ) AUTHORITY
      ( { from = Position(); } ( '/' | '\\' ) PATH_ABEMPTY { path = Part(from); } )?
    | { from = Position(); } PATH_ABEMPTY { path = Part(from); }
    )
  ;

// Only the user name is recorded; the password is matched and forgotten.
protected AUTHORITY { size_t from = 0; }
  : ( { UserInfoAhead() }? USERINFO '@' )?
    { from = Position(); } HOST { host = Part(from, true); }
    ( ':' { from = Position(); } PORT { port = PortFrom(from); } )?
  ;

protected USERINFO { size_t from = Position(); }
  : USERNAME { username = Part(from); }
    ( ':' USERPASSWORD )?
  ;

protected USERNAME
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected USERPASSWORD
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected HOST
  : ( { Ipv4Ahead() }? IPV4_ADDRESS
    | IP_LITERAL
    | { RegNameAhead() }? REG_NAME
    )
  ;

// Ipv4Ahead has checked the octets: "1.2.3.4.5" is host "1.2.3.4" and ".5" is left over.
protected IPV4_ADDRESS
  : DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET
  ;

// One to three digits, as many as there are.
protected DEC_OCTET
  : '0'..'9' ( options { greedy = true; } : '0'..'9' ( options { greedy = true; } : '0'..'9' )? )?
  ;

protected IP_LITERAL
  : '[' ']'
  ;

protected REG_NAME
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected PORT
  : ( '0'..'9' )*
  ;

// Path characters and slashes: every form of path is the longest run of them.
protected PATH_ABEMPTY
  : ( '/' | '\\' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected QUERY
  : ( '/' | '\\' | '?' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected FRAGMENT
  : ( '/' | '\\' | '?' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected PCT_ENCODED
  : '%' HEXDIGIT HEXDIGIT
  ;

protected HEXDIGIT
  : '0'..'9' | 'A'..'F' | 'a'..'f'
  ;
