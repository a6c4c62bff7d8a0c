#include "core/common/uri/testing/reference_uri.h"

#include <antlr/ANTLRException.hpp>
#include <antlr/InputBuffer.hpp>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/common/message_table.h"
#include "core/common/uri/testing/ReferenceURIParser.hpp"
#include "core/common/uri/uri_encoding.h"
#include "core/common/uri/uri_errors.h"
#include "core/common/uri/uri_lexer_input.h"

namespace {

// The old parse's own helpers, copied rather than shared with uri.cpp: a later change there
// must show up as a difference against this reference, not change the reference with it.
using Common::String;

String Text(const char16_t* text) {
  String result;
  for (; *text != 0; ++text) result.push_back(static_cast<unsigned short>(*text));
  return result;
}

// Paths are read as URIs of this scheme (written before the escaped UTF-8 path).
const std::string FileScheme = "file:";
const String FTPScheme = Text(u"ftp:");
const String SMBScheme = Text(u"smb:");
const String NFSScheme = Text(u"nfs:");

bool IsAsciiLetter(unsigned short c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned short c) { return c >= '0' && c <= '9'; }

// A scheme of ASCII letters, digits, "+", "-" and "." and then ":". Stricter than the lexer
// ("_" and non-ASCII characters refused), so that texts such as "dir_a:b" stay paths.
bool IsThereScheme(const String& text) {
  if (text.size() < 2 || !IsAsciiLetter(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned short c = text[i];
    if (c == ':') return true;
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool IsPathHasPrefix(const String& text, const String& prefix) {
  if (text.size() < prefix.size()) return false;
  String head = text.substr(0, prefix.size());
  bool ascii = true;
  for (unsigned short& c : head) {
    if (c >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned short>(c + ('a' - 'A'));
  }
  // Unicode case mapping only where it can differ from the ASCII one.
  if (!ascii) {
    head = text.substr(0, prefix.size());
    if (!Common::ConvertToLowerCase(head)) return false;
  }
  return head == prefix;
}

// What the lexer reads for text, in UTF-8: real URIs as they are; paths as escaped "file:"
// URIs. The escaped forms are pure ASCII.
std::string LexerBytes(const String& text) {
  const size_t n = text.size();
  const std::string utf8 = UriImpl::ToIdentifier(text);
  if (text[0] == '/' && (n == 1 || text[1] != '/')) {
    return FileScheme + Common::EncodeSymbols(utf8, Common::kUriAllowSlash);
  }
  if (IsPathHasPrefix(text, FTPScheme) || IsPathHasPrefix(text, SMBScheme) || IsPathHasPrefix(text, NFSScheme)) {
    // Escapes already present, ":" and "@" survive; "&", "=", "+", ";", "#", blanks and
    // non-ASCII characters are escaped.
    return Common::EncodeSymbols(utf8, Common::kUriAllowSlash | Common::kUriAllowQuestion | Common::kUriAllowColon |
                                           Common::kUriAllowAt | Common::kUriAllowPercent);
  }
  constexpr unsigned int kPathFlags = Common::kUriAllowSlash | Common::kUriAllowColon;
  if (n >= 2 && text[1] == ':' && IsAsciiLetter(text[0])) {
    return FileScheme + Common::EncodeSymbols(utf8, kPathFlags);  // drive letter
  }
  if (n < 3) return FileScheme + Common::EncodeSymbols(utf8, kPathFlags);
  if (UriImpl::IsSlash(text[0]) && UriImpl::IsSlash(text[1])) {
    return FileScheme + Common::EncodeSymbols(utf8, kPathFlags);  // UNC: keeps its two slashes
  }
  if (IsThereScheme(text)) return utf8;
  return FileScheme + Common::EncodeSymbols(utf8, kPathFlags);
}

String Widened(const std::string& bytes) {
  const printf_buffer wide(bytes.c_str());
  return String(wide.data());
}

UriImpl::UriParts Take(ReferenceURIParser& lexer) {
  return UriImpl::UriParts{std::move(lexer.scheme), std::move(lexer.username), std::move(lexer.host),    lexer.port,
                           std::move(lexer.path),   std::move(lexer.query),    std::move(lexer.fragment)};
}

// Named as the production routine, whose name the errors carry as their site.
UriImpl::UriParts ParseUri(const String& text) {
  if (text.empty()) {
    throw Common::Error(COMMON_LINE_TAG, Common::kUriEmptyCode, GetTextFromMessageFile(TEXT_URI_ERROR_URI_IS_EMPTY));
  }
  const std::string bytes = LexerBytes(text);
  UriLexerInput input(bytes);
  ReferenceURIParser lexer(input);
  lexer.SetBytes(&input);
  try {
    lexer.Init();
    lexer.mURI(false);
  } catch (const antlr::ANTLRException& e) {
    throw Common::IncorrectUriComponentError(COMMON_LINE_TAG, Common::kUriInvalidCode,
                                             GetTextFromMessageFile(TEXT_URI_ERROR_PARSE_ERROR),
                                             Widened(e.toString()).c_str());
  }
  const int next = lexer.LA(1);
  if (next != antlr::CharScanner::EOF_CHAR) {
    const unsigned short left[2] = {static_cast<unsigned short>(next & 0xFF), 0};
    throw Common::IncorrectUriComponentError(COMMON_LINE_TAG, Common::kUriInvalidCode,
                                             GetTextFromMessageFile(TEXT_URI_ERROR_PARSE_INCORRECT_SYMBOL), left);
  }
  return Take(lexer);
}

std::string Narrow(const String& text) {
  std::string bytes;
  for (const unsigned short c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      bytes.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      bytes += escape;
    }
  }
  return bytes;
}

std::string Quoted(const unsigned short* text) { return text == nullptr ? "(null)" : '"' + Narrow(text) + '"'; }
std::string Quoted(const char* text) {
  if (text == nullptr) return "(null)";
  return '"' +
         Narrow(String(reinterpret_cast<const unsigned char*>(text),
                       reinterpret_cast<const unsigned char*>(text) + std::strlen(text))) +
         '"';
}

std::string Parts(const UriImpl::UriParts& parts) {
  std::ostringstream out;
  out << "scheme=\"" << Narrow(parts.scheme) << "\" username=\"" << Narrow(parts.username) << "\" host=\""
      << Narrow(parts.host) << "\" port=" << parts.port << " path=\"" << Narrow(parts.path) << "\" query=\""
      << Narrow(parts.query) << "\" fragment=\"" << Narrow(parts.fragment) << '"';
  return out.str();
}

std::string Failure(const Common::Error& error) {
  std::ostringstream out;
  out << "error";
  for (Common::Error e = error; !e.IsSuccess(); e = e.Cause()) {
    out << " [code=0x" << std::hex << e.Code() << std::dec << " text=" << Quoted(e.Text().c_str())
        << " site=" << (e.Tag().function != nullptr ? e.Tag().function : "(null)");
    const char* list = e.GetFieldList();
    out << " fields=" << (list != nullptr ? list : "(null)");
    std::istringstream names(list != nullptr ? list : "");
    for (std::string name; std::getline(names, name, ',');) {
      out << ' ' << name << ":a=" << Quoted(e.GetAString(name.c_str())) << ' ' << name
          << ":w=" << Quoted(e.GetWString(name.c_str()));
    }
    out << ']';
  }
  return out.str();
}

}  // namespace

namespace UriTesting {

UriImpl::UriParts ReferenceParseUri(const Common::String& text) { return ParseUri(text); }

UriImpl::LexOutcome ReferenceLexUri(const std::string& bytes, UriImpl::UriParts& parts) {
  UriLexerInput input(bytes);
  ReferenceURIParser lexer(input);
  lexer.SetBytes(&input);
  lexer.Init();
  try {
    lexer.mURI(false);
  } catch (const antlr::ANTLRException& e) {
    return UriImpl::LexOutcome{false, 0, e.toString()};
  }
  // Where the rule stopped: the input holds what it did not consume.
  const size_t end = bytes.size() - input.entries();
  parts = Take(lexer);
  return UriImpl::LexOutcome{true, end, {}};
}

std::string ParseOutcome(const std::function<UriImpl::UriParts()>& parse) {
  try {
    return Parts(parse());
  } catch (const Common::Error& e) {
    return Failure(e);
  }
}

std::string LexOutcome(const std::function<UriImpl::LexOutcome(UriImpl::UriParts&)>& lex) {
  UriImpl::UriParts parts;
  try {
    const UriImpl::LexOutcome outcome = lex(parts);
    if (!outcome.matched) return "refused: " + outcome.error;
    return Parts(parts) + " end=" + std::to_string(outcome.end);
  } catch (const Common::Error& e) {
    return Failure(e);
  }
}

}  // namespace UriTesting
