#pragma once

#include <cstdarg>

#include "logging/logging.h"

void EmptyLogWithTag(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);
// Of the same form as the printf entry: the work every delivered line must do besides its
// formatting, on a ready line of the given text.
void DeliveryFloorLogWithTag(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);
void SetDeliveryFloorLine(const char* line);
