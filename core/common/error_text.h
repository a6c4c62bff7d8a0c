#pragma once

#include <string>

#include "core/common/error.h"

namespace Common {

// The multi-line text form of an error and its causes ("Success" for success).
String FormatErrorMessage(const Error& error);
// The same in UTF-8, for log lines.
std::string ToStdString(const Error& error);

}  // namespace Common

// The text form of the head block alone: top chooses the head form ("Error ...") or the cause
// form ("\n| error ..."); level 255 means no level line; a null or empty channel no channel line.
Common::String FormatErrorDetails(const Common::Error& error, bool top, unsigned char level, const char* channel);
