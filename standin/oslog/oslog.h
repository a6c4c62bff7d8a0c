// The system log: one line per call, sent to syslog under the process's own name. The few
// lines that must reach the machine's log rather than the product's own log files (refused
// peers, for one) go through here.
#pragma once

#include <functional>
#include <string>

namespace OsLog {

enum class Level { Debug, Info, Default, Error, Fault };

// Formats like printf and writes the line; a line is cut at 4 KiB.
void Log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// While a sink is set, lines go to it instead of syslog; an empty function restores syslog.
// Tests use it to see what would have been logged.
using Sink = std::function<void(Level, const std::string&)>;
void SetSinkForTesting(Sink sink);

}  // namespace OsLog
