#include "core/common/uri/uri.h"

#include <string>

#include "core/common/message_table.h"
#include "core/common/uri/uri_encoding.h"
#include "core/common/uri/uri_errors.h"
#include "core/common/uri/uri_lexer.h"

namespace {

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

// The flags of the escaped forms: ftp, smb and nfs addresses keep escapes already present, ":"
// and "@", while "&", "=", "+", ";", "#", blanks and non-ASCII characters are escaped.
constexpr unsigned int kAddressFlags = Common::kUriAllowSlash | Common::kUriAllowQuestion | Common::kUriAllowColon |
                                       Common::kUriAllowAt | Common::kUriAllowPercent;
constexpr unsigned int kPathFlags = Common::kUriAllowSlash | Common::kUriAllowColon;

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
  // While the head is ASCII its case mapping is the ASCII one, one unit for one: a unit that
  // differs from the prefix decides, whatever follows it.
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned short c = text[i];
    if (c >= 0x80) {
      // Unicode case mapping only where it can differ from the ASCII one.
      String head = text.substr(0, prefix.size());
      if (!Common::ConvertToLowerCase(head)) return false;
      return head == prefix;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned short>(c + ('a' - 'A'));
    if (c != prefix[i]) return false;
  }
  return true;
}

// What the lexer reads for a text: the text itself, the escaped ftp, smb or nfs address, or a
// path behind "file:" escaped with the given flags.
enum class Form { kAsItIs, kAddress, kPath };

struct Choice {
  Form form;
  unsigned int flags;
};

Choice ChooseForm(const String& text) {
  const size_t n = text.size();
  if (text[0] == '/' && (n == 1 || text[1] != '/')) return {Form::kPath, Common::kUriAllowSlash};
  if (IsPathHasPrefix(text, FTPScheme) || IsPathHasPrefix(text, SMBScheme) || IsPathHasPrefix(text, NFSScheme)) {
    return {Form::kAddress, kAddressFlags};
  }
  if (n >= 2 && text[1] == ':' && IsAsciiLetter(text[0])) return {Form::kPath, kPathFlags};  // drive letter
  if (n < 3) return {Form::kPath, kPathFlags};
  if (UriImpl::IsSlash(text[0]) && UriImpl::IsSlash(text[1])) {
    return {Form::kPath, kPathFlags};  // UNC: keeps its two slashes
  }
  if (IsThereScheme(text)) return {Form::kAsItIs, 0};
  return {Form::kPath, kPathFlags};
}

// The UTF-8 bytes the lexer reads for text in the chosen form. The escaped forms are pure ASCII.
std::string LexerBytes(const String& text, Choice choice) {
  const std::string utf8 = UriImpl::ToIdentifier(text);
  switch (choice.form) {
    case Form::kAsItIs:
      return utf8;
    case Form::kAddress:
      return Common::EncodeSymbols(utf8, choice.flags);
    case Form::kPath:
      break;
  }
  return FileScheme + Common::EncodeSymbols(utf8, choice.flags);
}

// The ASCII characters that escaping an address leaves as they are, looked up once.
struct AddressTable {
  bool kept[0x80];
  AddressTable() {
    for (unsigned int c = 0; c < 0x80; ++c)
      kept[c] = UriImpl::IsAllowedInUri(static_cast<unsigned char>(c), kAddressFlags);
  }
};

// The units the lexer may read in place of the bytes: the text up to its first 0 unit, when
// that is ASCII and its chosen form would leave it unchanged. Returns the count, or 0 if not;
// narrowed (room for the whole text) receives them as the bytes the lexer reads.
size_t UnitsAsBytes(const String& text, Choice choice, unsigned char* narrowed) {
  static const AddressTable address;
  const bool escaped = choice.form == Form::kAddress;
  size_t n = 0;
  for (; n < text.size() && text[n] != 0; ++n) {
    const unsigned short c = text[n];
    if (c >= 0x80 || (escaped && !address.kept[c])) return 0;
    narrowed[n] = static_cast<unsigned char>(c);
  }
  return n;
}

String Widened(const std::string& bytes) {
  const printf_buffer wide(bytes.c_str());
  return String(wide.data());
}

}  // namespace

namespace UriImpl {

// Runs the lexer over text under mutex and returns the parts it recorded.
UriParts ParseUri(Mutex& mutex, const String& text) {
  if (text.empty()) {
    throw Common::Error(COMMON_LINE_TAG, Common::kUriEmptyCode, GetTextFromMessageFile(TEXT_URI_ERROR_URI_IS_EMPTY));
  }
  const Choice choice = ChooseForm(text);
  // The bytes the lexer reads: the narrowed units (on the stack for the usual lengths), else
  // the text in its chosen form.
  unsigned char stack[256];
  std::string bytes;
  const unsigned char* input = nullptr;
  size_t units = 0;
  if (choice.form != Form::kPath) {
    unsigned char* narrowed = stack;
    if (text.size() > sizeof stack) {
      bytes.resize(text.size());
      narrowed = reinterpret_cast<unsigned char*>(bytes.data());
    }
    units = UnitsAsBytes(text, choice, narrowed);
    input = narrowed;
  }
  if (units == 0) {
    bytes = LexerBytes(text, choice);
    input = reinterpret_cast<const unsigned char*>(bytes.data());
  }
  const size_t n = units != 0 ? units : bytes.size();
  Common::Locker<Mutex> lock(mutex);
  // The parts' own errors (a decoded part that is not UTF-8) pass through unchanged.
  UriParts parts;
  const LexOutcome outcome = units != 0 ? LexUri(input, text.data(), n, parts) : LexUri(input, n, parts);
  if (!outcome.matched) {
    throw Common::IncorrectUriComponentError(COMMON_LINE_TAG, Common::kUriInvalidCode,
                                             GetTextFromMessageFile(TEXT_URI_ERROR_PARSE_ERROR),
                                             Widened(outcome.error).c_str());
  }
  // Characters only looked at while choosing alternatives are not consumed: "ab://host:8a"
  // stops before "a".
  if (outcome.end < n) {
    const unsigned short left[2] = {input[outcome.end], 0};
    throw Common::IncorrectUriComponentError(COMMON_LINE_TAG, Common::kUriInvalidCode,
                                             GetTextFromMessageFile(TEXT_URI_ERROR_PARSE_INCORRECT_SYMBOL), left);
  }
  return parts;
}

}  // namespace UriImpl

namespace Common {

Uri::Uri(const String& text) {
  UriImpl::UriParts parts = UriImpl::ParseUri(mutex_, text);
  scheme_ = std::move(parts.scheme);
  username_ = std::move(parts.username);
  host_ = std::move(parts.host);
  port_ = parts.port;
  path_ = std::move(parts.path);
  query_ = std::move(parts.query);
  fragment_ = std::move(parts.fragment);
}

Uri::Uri(const Uri& other)
    : scheme_(other.scheme_),
      username_(other.username_),
      host_(other.host_),
      port_(other.port_),
      path_(other.path_),
      query_(other.query_),
      fragment_(other.fragment_),
      revalidate_(other.revalidate_) {}

Uri& Uri::operator=(Uri&& other) {
  if (this == &other) return *this;
  scheme_ = std::move(other.scheme_);
  username_ = std::move(other.username_);
  host_ = std::move(other.host_);
  port_ = other.port_;
  path_ = std::move(other.path_);
  query_ = std::move(other.query_);
  fragment_ = std::move(other.fragment_);
  revalidate_ = other.revalidate_;
  other.scheme_.clear();
  other.username_.clear();
  other.host_.clear();
  other.port_ = -1;
  other.path_.clear();
  other.query_.clear();
  other.fragment_.clear();
  other.revalidate_ = true;
  return *this;
}

Uri::~Uri() = default;

void Uri::SetPath(const String& path) {
  path_ = path;
  revalidate_ = true;
}

String Uri::AsString() const {
  String result;
  if (!scheme_.empty()) {
    result += scheme_;
    result.push_back(':');
    constexpr unsigned int kAuthorityFlags = kUriAllowAmpersand | kUriAllowEquals | kUriAllowPlus;
    if (!host_.empty()) {
      result += Text(u"//");
      if (!username_.empty()) {
        result += EncodeSymbols(username_, kAuthorityFlags);
        result.push_back('@');
      }
      result += EncodeSymbols(host_, kAuthorityFlags);
      if (port_ != -1) {
        result.push_back(':');
        result += ToString(static_cast<unsigned int>(port_));
      }
    }
    if (!path_.empty()) {
      if (!host_.empty()) {
        if (!UriImpl::IsSlash(path_[0])) result.push_back('/');
      } else if (path_.size() >= 2 && UriImpl::IsSlash(path_[0]) && UriImpl::IsSlash(path_[1])) {
        // Printed without a host, the two slashes would start an authority.
        Common::LineTag tag = COMMON_LINE_TAG;
        tag.function = "UnparseUri";
        throw IncorrectUriComponentError(tag, kUriIncorrectComponentCode,
                                         GetTextFromMessageFile(TEXT_URI_INCORRECT_COMPONENT), path_.c_str());
      }
      // ":" is escaped only in a path that begins with a single "/".
      const bool single_root = path_[0] == '/' && (path_.size() == 1 || path_[1] != '/');
      result += EncodeSymbols(path_, single_root ? kUriAllowSlash : kUriAllowSlash | kUriAllowColon);
    }
    constexpr unsigned int kTailFlags = kUriAllowSlash | kUriAllowQuestion | kUriAllowColon;
    if (!query_.empty()) {
      result.push_back('?');
      result += EncodeSymbols(query_, kTailFlags);
    }
    if (!fragment_.empty()) {
      result.push_back('#');
      result += EncodeSymbols(fragment_, kTailFlags);
    }
  }
  if (revalidate_) {
    UriImpl::ParseUri(mutex_, result);
    revalidate_ = false;
  }
  return result;
}

}  // namespace Common
