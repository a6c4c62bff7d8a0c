// An entry of the same form as the printf entry of the flat interface that does nothing, in its
// own file so that the call stays a call: what a filtered-out call costs the caller alone.

#include "bench/logging_console/interface_floor.h"

void EmptyLogWithTag(const char*, int, _log_line_tag, const char*, va_list) {}
