// The URI lexer as it was first written, kept for the tests as the reference the production
// lexer (../URIParser.g) must agree with. ANTLR 2 generates ReferenceURIParser from this file at
// build time. The rules follow
// RFC 3986 with this system's own departures: the backslash is a slash, a blank and bytes from
// 0x80 up are unreserved, "|" is a sub-delimiter, a scheme has two characters or more and may
// hold "_", the only IP literal is "[]", IPv4 octets are bounded by value, only the user name of
// the user information is kept, and only absolute URIs are read. Where alternatives overlap, a
// look-ahead test written here chooses: it holds exactly when the alternative would match (a
// trial run of the alternative would succeed), so the choice is the one a trial would make, at
// the cost of a scan instead of matching the characters twice with a throw for every miss.
//
// The loops that run over most of a URI (names, segments, query, fragment, scheme) spell out the
// character sets of SUB_DELIMS, UNRESERVED, SYMBOL and ALPHA instead of calling those rules, so
// that each character is one set test; the language is the same.
//
// The input is the UTF-8 form of the text, one byte per character. The reference parse runs the
// URI rule once and checks itself that nothing is left over.

header "pre_include_hpp" {
#include "core/common/string.h"
#include "core/common/uri/uri_encoding.h"
#include "core/common/uri/uri_lexer_input.h"

#include <cstring>
}

options {
  language = "Cpp";
}

class ReferenceURIParser extends Lexer;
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

  // Reads the characters from bytes directly (the input this lexer was built over). LA and
  // consume below override the scanner's; they carry no "override" because the tool writes
  // its own overriders without it, and compilers want one style per class.
  void SetBytes(UriLexerInput* bytes) {
    bytes_ = bytes;
    // The text holds at most the whole input: room for it at once.
    text.reserve(bytes->Size());
  }

  int LA(unsigned int i) { return bytes_ != nullptr ? bytes_->At(i) : CharScanner::LA(i); }

  // As the runtime's, without its tab bookkeeping: the position of a character appears only
  // in error descriptions, which count characters alike.
  void consume() { Consume(); }

  // The same steps for the argument types the tool writes (look-ahead distance 1, character
  // literals, ranges of characters): overload resolution takes these over the scanner's
  // virtual ones, so a character test in the rules is inlined instead of being three indirect
  // calls. The rules call match and matchRange with nothing else.
  [[gnu::always_inline]] int LA(int i) {
    const auto at = static_cast<unsigned int>(i);
    return bytes_ != nullptr ? bytes_->At(at) : CharScanner::LA(at);
  }
  using antlr::CharScanner::match;
  using antlr::CharScanner::matchRange;
  [[gnu::always_inline]] void match(char c) { MatchChar(c); }
  [[gnu::always_inline]] void matchRange(char c1, char c2) { MatchRange(c1, c2); }
  [[gnu::always_inline]] void matchRange(unsigned char c1, unsigned char c2) {
    MatchRange(c1, c2);
  }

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
  UriLexerInput* bytes_ = nullptr;

  [[gnu::always_inline, gnu::flatten]] void Consume() {
    if (bytes_ == nullptr) {
      CharScanner::consume();
      return;
    }
    if (inputState->guessing == 0) {
      text.push_back(static_cast<char>(bytes_->At(1)));
      ++inputState->column;
    }
    bytes_->Advance();
  }

  // Inlined into every rule, with the rare mismatch out of line.
  [[gnu::always_inline]] void MatchChar(int c) {
    const int next = LA(int{1});
    if (next != c) [[unlikely]]
      MismatchedChar(next, c);
    Consume();
  }

  [[gnu::always_inline]] void MatchRange(int c1, int c2) {
    const int next = LA(int{1});
    if (next < c1 || next > c2) [[unlikely]]
      MismatchedRange(next, c1, c2);
    Consume();
  }

  [[noreturn, gnu::noinline, gnu::cold]] void MismatchedChar(int next, int c) {
    throw antlr::MismatchedCharException(next, c, false, this);
  }

  [[noreturn, gnu::noinline, gnu::cold]] void MismatchedRange(int next, int c1, int c2) {
    throw antlr::MismatchedCharException(next, c1, c2, false, this);
  }

  // The text matched since from. Parts are read this way rather than through labelled rule
  // tokens, which the runtime would allocate for every part. Actions never run inside a trial,
  // so the text is always the real one.
  std::string From(std::string::size_type from) const { return text.substr(from); }

  // Recorded(From(from)) without the copy: the common case of a part without escapes.
  Common::String RecordedFrom(std::string::size_type from) const {
    const char* begin = text.data() + from;
    const size_t n = text.size() - from;
    if (std::memchr(begin, '%', n) == nullptr) return UriImpl::ToString(begin, n);
    return UriImpl::ToString(Common::DecodeSymbols(From(from)));
  }

  static Common::String Recorded(const std::string& text) {
    // Decoding changes nothing in a text without escapes.
    if (text.find('%') == std::string::npos) return UriImpl::ToString(text);
    return UriImpl::ToString(Common::DecodeSymbols(text));
  }

  static std::string AsciiLower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return text;
  }

  static std::string AsciiUpper(std::string text) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return text;
  }

  // The value of the octet about to be matched: its digits are the next one to three digits
  // (DIGIT3 is tried before DIGIT2). Read from the look-ahead because a trial keeps no text.
  int OctetAhead() {
    int value = 0;
    for (unsigned int i = 1; i <= 3; ++i) {
      const int c = LA(i);
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
    }
    return value;
  }

  static bool IsDigit(int c) { return c >= '0' && c <= '9'; }

  bool IsSlashAt(unsigned int i) { return LA(i) == '/' || LA(i) == '\\'; }

  bool DigitsAhead(unsigned int n) {
    for (unsigned int i = 1; i <= n; ++i) {
      if (!IsDigit(LA(i))) return false;
    }
    return true;
  }

  static bool IsHexDigit(int c) {
    return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  }

  // An escape matches only with two hexadecimal digits.
  bool EscapeAt(unsigned int i) { return IsHexDigit(LA(i + 1)) && IsHexDigit(LA(i + 2)); }

  // The user information and its "@" match exactly when the characters up to the first "@" are
  // all ones it may hold, escapes complete.
  bool UserInfoAhead() {
    for (unsigned int i = 1;; ++i) {
      const int c = LA(i);
      if (c == '@') return true;
      if (c == '%') {
        if (!EscapeAt(i)) return false;
        i += 2;
        continue;
      }
      const bool unreserved = c == ' ' || c == '-' || c == '.' || c == '_' || c == '~' ||
                              IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= 0x80 && c <= 0xFF);
      const bool sub_delim = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                             c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                             c == '=' || c == '|';
      if (!unreserved && !sub_delim && c != '%' && c != ':') return false;
    }
  }

  // A name matches (possibly empty) unless an incomplete escape comes before the first
  // character it may not hold.
  bool RegNameAhead() {
    for (unsigned int i = 1;; ++i) {
      const int c = LA(i);
      if (c == '%') {
        if (!EscapeAt(i)) return false;
        i += 2;
        continue;
      }
      const bool unreserved = c == ' ' || c == '-' || c == '.' || c == '_' || c == '~' ||
                              IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= 0x80 && c <= 0xFF);
      const bool sub_delim = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                             c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                             c == '=' || c == '|';
      if (!unreserved && !sub_delim) return true;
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
      while (digits < 3 && IsDigit(LA(i))) {
        value = value * 10 + (LA(i) - '0');
        ++digits;
        ++i;
      }
      if (digits == 0 || value > 255) return false;
    }
    return true;
  }

  // Digits beyond the signed 32-bit range keep the largest value.
  static int PortValue(const std::string& digits) {
    long long value = 0;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return static_cast<int>(value);
  }
}

// A part's text is what the text buffer gained while its rule ran (see From).
URI { std::string::size_type from = 0; }
  : { from = text.length(); } SCHEME { scheme = RecordedFrom(from); }
    ':'
    { from = text.length(); } HIER_PART { path = RecordedFrom(from); }
    ( '?' { from = text.length(); } QUERY { query = RecordedFrom(from); } )?
    ( '#' { from = text.length(); } FRAGMENT { fragment = RecordedFrom(from); } )?
  ;

protected SCHEME
  : SYMBOL ( '0'..'9' | '+' | '-' | '.' | '_' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' )+
    { const std::string lowered = AsciiLower($getText); $setText(lowered); }
  ;

// The text of the hierarchical part is the path alone: the slashes and the authority are
// dropped from it.
protected HIER_PART
  : ( { IsSlashAt(2) }? SLASH! SLASH! AUTHORITY! PATH_ABEMPTY
    | PATH_ABSOLUTE
    | PATH_ROOTLESS
    |
    )
  ;

protected AUTHORITY
  : ( { UserInfoAhead() }? USERINFO '@' )?
    AUTHORITY_HOST
  ;

// Only the user name is recorded; the password is matched and forgotten.
protected USERINFO { std::string::size_type from = 0; }
  : { from = text.length(); } USERNAME { username = RecordedFrom(from); }
    ( ':' USERPASSWORD )?
  ;

protected USERNAME
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected USERPASSWORD
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

// The host is lower-cased before it is decoded, so "%41" stays a capital.
protected AUTHORITY_HOST { std::string::size_type from = 0; }
  : { from = text.length(); } HOST { host = Recorded(AsciiLower(From(from))); }
    ( ':' { from = text.length(); } PORT { port = PortValue(From(from)); } )?
  ;

protected HOST
  : ( { Ipv4Ahead() }? IPV4_ADDRESS
    | IP_LITERAL
    | { RegNameAhead() }? REG_NAME
    )
  ;

// The trial stops after the fourth octet: "1.2.3.4.5" is host "1.2.3.4" and ".5" is left over.
protected IPV4_ADDRESS
  : DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET
  ;

// Leading zeros are allowed; the value, not the number of digits, is bounded.
protected DEC_OCTET
  : { OctetAhead() <= 255 }?
    ( { DigitsAhead(3) }? DIGIT3
    | { DigitsAhead(2) }? DIGIT2
    | '0'..'9'
    )
  ;

protected DIGIT3
  : '0'..'9' '0'..'9' '0'..'9'
  ;

protected DIGIT2
  : '0'..'9' '0'..'9'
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

protected PATH_ABEMPTY
  : ( SLASH SEGMENT )*
  ;

protected PATH_ABSOLUTE
  : SLASH ( SEGMENT_NZ ( SLASH SEGMENT )* )?
  ;

protected PATH_ROOTLESS
  : SEGMENT_NZ ( SLASH SEGMENT )*
  ;

protected SEGMENT
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected SEGMENT_NZ
  : ( '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )+
  ;

protected PCHAR
  : SUB_DELIMS | PCT_ENCODED | ':' | '@' | UNRESERVED
  ;

protected QUERY
  : ( '/' | '\\' | '?' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

protected FRAGMENT
  : ( '/' | '\\' | '?' | '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|' | ':' | '@' | ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF' | PCT_ENCODED )*
  ;

// Escape digits are written in capitals: "%2f" reads "%2F".
protected PCT_ENCODED
  : '%' HEXDIGIT HEXDIGIT
    { const std::string raised = AsciiUpper($getText); $setText(raised); }
  ;

protected SUB_DELIMS
  : '!' | '$' | '&' | '\'' | '(' | ')' | '*' | '+' | ',' | ';' | '=' | '|'
  ;

protected UNRESERVED
  : ' ' | '-' | '.' | '0'..'9' | '_' | '~' | 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF'
  ;

protected SYMBOL
  : 'A'..'Z' | 'a'..'z' | '\u0080'..'\u00FF'
  ;

protected SLASH
  : '/' | '\\'
  ;

protected ALPHA
  : 'A'..'Z' | 'a'..'z'
  ;

protected HEXDIGIT
  : '0'..'9' | 'A'..'F' | 'a'..'f'
  ;
