// The storage client's trace lines and its own error module.
#pragma once

#include <string>

#include "core/common/line_tag.h"

namespace Quarry {

// Module of the storage client's events and of its own errors.
constexpr unsigned int kModule = 515;

// QRY_TRACE_LEVEL: "debug" 1, "info" 2, anything else (other cases included) or unset 0.
int GetTraceLevel();

// One trace line "file:line: message" at the level read once per process; nothing at level 0.
// The line is cut at 4095 bytes.
void Trace(Common::LineTag tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// printf into 4096 bytes: longer results are cut at 4095.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Quarry
