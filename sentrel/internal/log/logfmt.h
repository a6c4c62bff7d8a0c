#pragma once
// The line format of the service's log: logfmt pairs "t=... lvl=... msg=..." then the
// record's pairs, text values quoted when they hold a blank, a control character, "=" or '"'.

#include <chrono>
#include <string>
#include <string_view>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/log/value.h"

namespace sentrel::log {

// Appends s as a logfmt text value.
void AppendEscaped(std::string& out, std::string_view s);
// 2026-03-12T10:43:48+0100 in local time.
void AppendTime(std::string& out, TimePoint t);
// The duration text: 1.234ms, 1m0s, 0s, 1.5µs, 2h3m4.5s.
std::string DurationString(std::chrono::nanoseconds d);
// Parses a duration text ("300ms", "-1.5h", "2h45m", bare "0"); the error names the text.
Err ParseDuration(std::string_view s, std::chrono::nanoseconds& out);
// Float text with three decimals (1.500, NaN, +Inf).
void AppendFloat(std::string& out, double d);

}  // namespace sentrel::log
