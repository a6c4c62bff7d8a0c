#pragma once

#include <cstdarg>

#include "logging/logging.h"

void EmptyLogWithTag(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);
