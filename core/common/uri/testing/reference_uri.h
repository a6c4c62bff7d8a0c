#pragma once

#include <functional>
#include <string>

#include "core/common/string.h"
#include "core/common/uri/uri_lexer.h"

// The parse Common::Uri made before its lexer was rewritten for speed: the same choice of what
// the lexer reads, run through the lexer generated from ReferenceURIParser.g. The production
// path must agree with it on every part and on every error (code, text, fields, site name).
namespace UriTesting {

// Throws the URI module's errors as the old parse did.
UriImpl::UriParts ReferenceParseUri(const Common::String& text);

// The generated lexer alone over bytes, with the outcome in the production lexer's terms:
// matched and where it stopped, or the runtime's error description.
UriImpl::LexOutcome ReferenceLexUri(const std::string& bytes, UriImpl::UriParts& parts);

// One line that holds everything a caller can see of a parse: the seven parts, or the error's
// code, text, site name and named fields, and the same of its causes. Two parses agree exactly
// when their lines are equal.
std::string ParseOutcome(const std::function<UriImpl::UriParts()>& parse);

// The same for one run of a lexer: the parts and where it stopped, or its error description.
// An error thrown while a part is recorded is written as ParseOutcome writes it.
std::string LexOutcome(const std::function<UriImpl::LexOutcome(UriImpl::UriParts&)>& lex);

}  // namespace UriTesting
