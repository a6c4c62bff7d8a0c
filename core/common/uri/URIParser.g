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
//   to the longest run of path characters and slashes, so one loop reads each.
// - Every rule of the standard's structure is still an entry a caller may run alone; where URI
//   would pay for calling one (the octets of an address, the segments of a path), it reads the
//   same characters in a loop of its own instead.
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

  // Where the path part of the hierarchical part begins: set by HIER_PART, recorded by URI, so
  // that HIER_PART run alone records nothing, as its rule says.
  size_t path_from_ = 0;

  // A token asked for carries the text matched since start; nothing else goes into the text,
  // and a rule called by another is never asked for one.
  void Matched(bool create_token, size_t start) {
    if (create_token) text.append(reinterpret_cast<const char*>(bytes_->Data()) + start, Position() - start);
  }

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

  // The value of the octet about to be matched, from its first one to three digits.
  int OctetAhead() {
    int value = 0;
    for (unsigned int i = 1; i <= 3 && Is(i, UriImpl::kUriDigit); ++i) value = value * 10 + (LA(i) - '0');
    return value;
  }

  bool DigitsAhead(unsigned int n) {
    for (unsigned int i = 1; i <= n; ++i) {
      if (!Is(i, UriImpl::kUriDigit)) return false;
    }
    return true;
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

// Every rule is an entry of its own (a caller may run any one from the current position); a
// token, when asked for, carries the text matched (see Matched). URI runs the fast forms below
// and calls the rules that spell out the standard's structure only where they cost nothing more.
URI { const size_t start = Position(); size_t from = 0; }
  : SCHEME { scheme = Part(start, true); }
    ':'
    HIER_PART { path = Part(path_from_); }
    ( '?' { from = Position(); } QUERY { query = Part(from); } )?
    ( '#' { from = Position(); } FRAGMENT { fragment = Part(from); } )?
    { Matched(_createToken, start); }
  ;

// The first character is SYMBOL's, written out: a call of a rule costs more than the test.
protected SCHEME { const size_t start = Position(); }
  : ( 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' ) ( '0'..'9' | '+' | '-' | '.' | '_' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' )+
    { Matched(_createToken, start); }
  ;

// The path is what follows the authority, or the whole part; URI records it. The slashes before
// an authority are written out rather than called as SLASH, for the same reason as in SCHEME.
protected HIER_PART { const size_t start = Position(); path_from_ = start; }
  : ( { IsSlashAt(2) }? ( '/' | '\\' ) ( '/' | '\\' ) AUTHORITY { path_from_ = Position(); } PATH_ABEMPTY
    | PATH_ABSOLUTE
    | PATH_ROOTLESS
    |
    )
    { Matched(_createToken, start); }
  ;

protected AUTHORITY { const size_t start = Position(); }
  : ( { UserInfoAhead() }? USERINFO '@' )?
    AUTHORITY_HOST
    { Matched(_createToken, start); }
  ;

// Only the user name is recorded; the password is matched and forgotten.
protected USERINFO { const size_t start = Position(); }
  : USERNAME { username = Part(start); }
    ( ':' USERPASSWORD )?
    { Matched(_createToken, start); }
  ;

protected USERNAME { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected USERPASSWORD { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected AUTHORITY_HOST { const size_t start = Position(); size_t from = 0; }
  : HOST { host = Part(start, true); }
    ( ':' { from = Position(); } PORT { port = PortFrom(from); } )?
    { Matched(_createToken, start); }
  ;

// Ipv4Ahead has checked the octets, so the address is read without DEC_OCTET's checks:
// "1.2.3.4.5" is host "1.2.3.4" and ".5" is left over.
protected HOST { const size_t start = Position(); }
  : ( { Ipv4Ahead() }?
      '0'..'9' ( options { greedy = true; } : '0'..'9' ( options { greedy = true; } : '0'..'9' )? )? '.'
      '0'..'9' ( options { greedy = true; } : '0'..'9' ( options { greedy = true; } : '0'..'9' )? )? '.'
      '0'..'9' ( options { greedy = true; } : '0'..'9' ( options { greedy = true; } : '0'..'9' )? )? '.'
      '0'..'9' ( options { greedy = true; } : '0'..'9' ( options { greedy = true; } : '0'..'9' )? )?
    | IP_LITERAL
    | { RegNameAhead() }? REG_NAME
    )
    { Matched(_createToken, start); }
  ;

protected IPV4_ADDRESS { const size_t start = Position(); }
  : DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET
    { Matched(_createToken, start); }
  ;

// Leading zeros are allowed; the value, not the number of digits, is bounded.
protected DEC_OCTET { const size_t start = Position(); }
  : { OctetAhead() <= 255 }?
    ( { DigitsAhead(3) }? DIGIT3
    | { DigitsAhead(2) }? DIGIT2
    | '0'..'9'
    )
    { Matched(_createToken, start); }
  ;

protected DIGIT3 { const size_t start = Position(); }
  : '0'..'9' '0'..'9' '0'..'9'
    { Matched(_createToken, start); }
  ;

protected DIGIT2 { const size_t start = Position(); }
  : '0'..'9' '0'..'9'
    { Matched(_createToken, start); }
  ;

protected IP_LITERAL { const size_t start = Position(); }
  : '[' ']'
    { Matched(_createToken, start); }
  ;

protected REG_NAME { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected PORT { const size_t start = Position(); }
  : ( '0'..'9' )*
    { Matched(_createToken, start); }
  ;

// The three path rules come to the longest run of path characters and slashes from where they
// may begin (only a path character may follow the first slash of an absolute path), so each is
// one loop over that run.
protected PATH_ABEMPTY { const size_t start = Position(); }
  : ( ( '/' | '\\' ) ( '/' | '\\' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )* )?
    { Matched(_createToken, start); }
  ;

protected PATH_ABSOLUTE { const size_t start = Position(); }
  : ( '/' | '\\' ) ( ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED ) ( '/' | '\\' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )* )?
    { Matched(_createToken, start); }
  ;

protected PATH_ROOTLESS { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED ) ( '/' | '\\' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected SEGMENT { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected SEGMENT_NZ { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )+
    { Matched(_createToken, start); }
  ;

protected PCHAR { const size_t start = Position(); }
  : ( SUB_DELIMS | PCT_ENCODED | ':' | '@' | UNRESERVED )
    { Matched(_createToken, start); }
  ;

protected QUERY { const size_t start = Position(); }
  : ( '/' | '\\' | '?' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected FRAGMENT { const size_t start = Position(); }
  : ( '/' | '\\' | '?' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
    { Matched(_createToken, start); }
  ;

protected PCT_ENCODED { const size_t start = Position(); }
  : '%' HEXDIGIT HEXDIGIT
    { Matched(_createToken, start); }
  ;

protected SUB_DELIMS { const size_t start = Position(); }
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' )
    { Matched(_createToken, start); }
  ;

protected UNRESERVED { const size_t start = Position(); }
  : ( ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' )
    { Matched(_createToken, start); }
  ;

protected SYMBOL { const size_t start = Position(); }
  : ( 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' )
    { Matched(_createToken, start); }
  ;

protected SLASH { const size_t start = Position(); }
  : ( '/' | '\\' )
    { Matched(_createToken, start); }
  ;

protected ALPHA { const size_t start = Position(); }
  : ( 'A'..'Z' | 'a'..'z' )
    { Matched(_createToken, start); }
  ;

protected HEXDIGIT { const size_t start = Position(); }
  : ( '0'..'9' | 'A'..'F' | 'a'..'f' )
    { Matched(_createToken, start); }
  ;
