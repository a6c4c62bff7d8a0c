// The parts the URI lexer records, and the runs of the lexer generated from URIParser.g over
// bytes or over ASCII units.
#include "core/common/uri/uri_lexer.h"

#include <antlr/ANTLRException.hpp>
#include <cstring>
#include <string>

#include "core/common/uri/URIParser.hpp"
#include "core/common/uri/uri_encoding.h"
#include "core/common/uri/uri_lexer_input.h"

namespace {

using Common::String;

// The slice's bytes, "A" to "Z" lower-cased when asked.
std::string Narrow(const unsigned char* text, size_t n, bool lower) {
  std::string bytes(reinterpret_cast<const char*>(text), n);
  if (lower) {
    for (char& c : bytes) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return bytes;
}

UriImpl::LexOutcome Run(const unsigned char* text, size_t n, const unsigned short* units, UriImpl::UriParts& parts) {
  UriLexerInput input(text, n);
  URIParser lexer(input);
  lexer.SetUnits(units);
  lexer.Init();
  try {
    lexer.mURI(false);
  } catch (const antlr::ANTLRException& e) {
    return UriImpl::LexOutcome{false, input.Position(), e.toString()};
  }
  // Field by field: a temporary would move every short text twice, and a short text's move is
  // a copy of its units.
  parts.scheme = std::move(lexer.scheme);
  parts.username = std::move(lexer.username);
  parts.host = std::move(lexer.host);
  parts.port = lexer.port;
  parts.path = std::move(lexer.path);
  parts.query = std::move(lexer.query);
  parts.fragment = std::move(lexer.fragment);
  return UriImpl::LexOutcome{true, input.Position(), {}};
}

}  // namespace

namespace UriImpl {

String RecordedPart(const unsigned char* bytes, const unsigned short* units, size_t n, bool lower) {
  const bool escaped = std::memchr(bytes, '%', n) != nullptr;
  if (escaped) return ToString(Common::DecodeSymbols(Narrow(bytes, n, lower)));
  if (units != nullptr) {
    String part(units, units + n);
    if (lower) {
      for (unsigned short& c : part) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned short>(c + ('a' - 'A'));
      }
    }
    return part;
  }
  if (!lower) return ToString(reinterpret_cast<const char*>(bytes), n);
  const std::string lowered = Narrow(bytes, n, lower);
  return ToString(lowered.data(), lowered.size());
}

int PortValue(const unsigned char* digits, size_t n) {
  long long value = 0;
  for (size_t i = 0; i < n; ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<int>(value);
}

LexOutcome LexUri(const unsigned char* text, size_t n, UriParts& parts) { return Run(text, n, nullptr, parts); }

LexOutcome LexUri(const unsigned short* text, size_t n, UriParts& parts) {
  // The lexer reads bytes: the units narrowed, on the stack for the usual lengths.
  constexpr size_t kOnStack = 512;
  unsigned char stack[kOnStack];
  std::string heap;
  unsigned char* bytes = stack;
  if (n > kOnStack) {
    heap.resize(n);
    bytes = reinterpret_cast<unsigned char*>(heap.data());
  }
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(text[i]);
  return Run(bytes, n, text, parts);
}

LexOutcome LexUri(const unsigned char* bytes, const unsigned short* units, size_t n, UriParts& parts) {
  return Run(bytes, n, units, parts);
}

}  // namespace UriImpl
