#pragma once
// picojson with 64-bit integers: every user of picojson in this library includes it through
// here, so that integer members such as "expires_in" read as integers everywhere.

#ifndef PICOJSON_USE_INT64
#define PICOJSON_USE_INT64
#endif
#include <picojson.h>

#include <initializer_list>
#include <string>

namespace tessel {

// True when the text parses without error and its top value is an object; text after the
// object is not examined. `error` gets the parser's message.
bool ParseJsonObject(const std::string& text, picojson::value& out, std::string& error);

// picojson's syntax-error text quotes the input after the error ("... near: <rest>"); for
// replies that carry a secret only the position part is kept.
std::string SyntaxErrorPosition(const std::string& error);

// The text with the string value of every member named by `keys` replaced by "***", for
// quoting a reply in an error. Works on text that does not parse: a value without its closing
// quote is masked to the end.
std::string MaskJsonSecrets(const std::string& text, std::initializer_list<const char*> keys);

// A JSON string literal with only what JSON requires escaped (quote, backslash, controls).
std::string JsonQuote(const std::string& text);

}  // namespace tessel
