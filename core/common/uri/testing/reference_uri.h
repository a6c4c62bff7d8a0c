#pragma once

#include "core/common/string.h"
#include "core/common/uri/uri_lexer.h"

// The parse Common::Uri made before its lexer was written by hand: the same choice of what the
// lexer reads, run through the lexer generated from URIParser.g. The hand-written path must
// agree with it on every part and on every error (code, text, fields, site name).
namespace UriTesting {

// Throws the URI module's errors as the old parse did.
UriImpl::UriParts ReferenceParseUri(const Common::String& text);

// The generated lexer alone over bytes, with the outcome in the hand-written lexer's terms:
// matched and where it stopped, or the runtime's error description.
UriImpl::LexOutcome ReferenceLexUri(const std::string& bytes, UriImpl::UriParts& parts);

}  // namespace UriTesting
