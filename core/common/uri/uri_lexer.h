#pragma once

#include <cstddef>
#include <string>

#include "core/common/mutex.h"
#include "core/common/string.h"

// The URI lexer and the parse that feeds it: private to the URI value, declared here so that
// the tests can hold every part it records against the generated lexer it replaced.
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

// Runs the URI rule once over the n characters at text and records the parts it matches. The
// characters are the bytes of UTF-8 text; the second form reads 16-bit units that must all be
// below 0x80, so that each stands for the byte of the same value. A part whose decoded bytes are
// not UTF-8 throws 0x260003 as it is recorded, before anything after it is read.
[[nodiscard]] LexOutcome LexUri(const unsigned char* text, size_t n, UriParts& parts);
[[nodiscard]] LexOutcome LexUri(const unsigned short* text, size_t n, UriParts& parts);

// The parts of text as Common::Uri keeps them: paths become "file:" URIs, ftp, smb and nfs
// addresses are escaped, and the lexer runs under mutex. Throws the URI module's errors.
UriParts ParseUri(Mutex& mutex, const Common::String& text);

}  // namespace UriImpl
