#pragma once

#include "core/common/error.h"
#include "core/common/events.h"

namespace Common {

// An error in its multi-line form with the trace level and channel lines, then every cause in
// chain order.
String FormatEventMessage(const char* channel, EventLevel level, const Error& error);

}  // namespace Common
