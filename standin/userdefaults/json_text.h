// JSON texts of the stand-ins' state files, read the one careful way: a text that is no
// object, holds a key twice or nests deeper than the limit is no record. The reader throws
// past its nesting limit; that never leaves here.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>

namespace StandinFiles {

std::optional<Json::Value> ReadJsonObject(const std::string& text, int max_depth);

// The value as one line, or indented across lines; both end with a newline.
std::string JsonLine(const Json::Value& value);
std::string JsonDocument(const Json::Value& value);

}  // namespace StandinFiles
