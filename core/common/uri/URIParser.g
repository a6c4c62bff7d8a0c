// The URI lexer. ANTLR 2 generates URIParser from this file at build time. The rules follow
// RFC 3986 with this system's own departures: the backslash is a slash, a blank and bytes from
// 0x80 up are unreserved, "|" is a sub-delimiter, a scheme has two characters or more and may
// hold "_", the only IP literal is "[]", IPv4 octets are bounded by value, only the user name of
// the user information is kept, and only absolute URIs are read. Where alternatives overlap, a
// syntactic predicate tries the first one ahead with the actions switched off.
//
// The input is the UTF-8 form of the text, one byte per character. ParseUri runs the URI rule
// once and checks itself that nothing is left over.

header "pre_include_hpp" {
#include "core/common/string.h"
#include "core/common/uri/uri_encoding.h"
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
  static Common::String Recorded(const std::string& text) {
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

URI
  : s:SCHEME { scheme = Recorded(s->getText()); }
    ':'
    h:HIER_PART { path = Recorded(h->getText()); }
    ( '?' q:QUERY { query = Recorded(q->getText()); } )?
    ( '#' f:FRAGMENT { fragment = Recorded(f->getText()); } )?
  ;

protected SCHEME
  : SYMBOL ( '0'..'9' | '+' | '-' | '.' | '_' | SYMBOL )+
    { const std::string lowered = AsciiLower($getText); $setText(lowered); }
  ;

// The text of the hierarchical part is the path alone: the slashes and the authority are
// dropped from it.
protected HIER_PART
  : ( ( SLASH SLASH ) => SLASH! SLASH! AUTHORITY! PATH_ABEMPTY
    | PATH_ABSOLUTE
    | PATH_ROOTLESS
    |
    )
  ;

protected AUTHORITY
  : ( ( USERINFO '@' ) => USERINFO '@' )?
    AUTHORITY_HOST
  ;

// Only the user name is recorded; the password is matched and forgotten.
protected USERINFO
  : u:USERNAME { username = Recorded(u->getText()); }
    ( ':' USERPASSWORD )?
  ;

protected USERNAME
  : ( SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
  ;

protected USERPASSWORD
  : ( SUB_DELIMS | PCT_ENCODED | ':' | UNRESERVED )*
  ;

// The host is lower-cased before it is decoded, so "%41" stays a capital.
protected AUTHORITY_HOST
  : h:HOST { host = Recorded(AsciiLower(h->getText())); }
    ( ':' p:PORT { port = PortValue(p->getText()); } )?
  ;

protected HOST
  : ( ( IPV4_ADDRESS ) => IPV4_ADDRESS
    | IP_LITERAL
    | ( REG_NAME ) => REG_NAME
    )
  ;

// The trial stops after the fourth octet: "1.2.3.4.5" is host "1.2.3.4" and ".5" is left over.
protected IPV4_ADDRESS
  : DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET '.' DEC_OCTET
  ;

// Leading zeros are allowed; the value, not the number of digits, is bounded.
protected DEC_OCTET
  : { OctetAhead() <= 255 }?
    ( ( DIGIT3 ) => DIGIT3
    | ( DIGIT2 ) => DIGIT2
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
  : ( SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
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
  : ( PCHAR )*
  ;

protected SEGMENT_NZ
  : ( PCHAR )+
  ;

protected PCHAR
  : SUB_DELIMS | PCT_ENCODED | ':' | '@' | UNRESERVED
  ;

protected QUERY
  : ( SLASH | '?' | PCHAR )*
  ;

protected FRAGMENT
  : ( SLASH | '?' | PCHAR )*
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
  : ' ' | '-' | '.' | '0'..'9' | '_' | '~' | SYMBOL
  ;

protected SYMBOL
  : ALPHA | '\u0080'..'\u00FF'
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
