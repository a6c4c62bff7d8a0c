/*
 * Filters log lines by level and passes each to the host's function or, without one, to standard
 * output. The level, the function and its user pointer are read from GlobalSettings on each call,
 * so a change applies to later lines.
 */
#include "tessel_client/log.h"

#include <cstdio>

#include "tessel_client/settings.h"

namespace tessel {

namespace {
// Indexed by level, so the order must follow LogLevel; LogEnabled's range check keeps the index
// within 0 to 3.
const char* const PrefixStrings[] = {
    "level=err; message=", "level=warn; message=", "level=inf; message=", "level=dbg; message="};
}

bool LogEnabled(int level) noexcept { return level >= 0 && level <= 3 && level <= GlobalSettings.logLevel.load(); }

void Log(int level, const std::string& text) noexcept {
  if (!LogEnabled(level)) return;
  try {
    std::string line = std::string(PrefixStrings[level]) + text;
    if (LogFunction f = GlobalSettings.logFunction.load()) {
      f(line.c_str(), GlobalSettings.logUser.load());
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  } catch (...) {
    // A log line that cannot be built is dropped: the sink must never fail its caller.
  }
}

void LogJexError(const std::exception& e) noexcept { Log(kLogError, std::string("jex error: ") + e.what()); }
void LogInternalError(const std::exception& e) noexcept {
  Log(kLogError, std::string("internal error has occurred: ") + e.what());
}
void LogBadAlloc(const std::exception& e) noexcept {
  Log(kLogError, std::string("allocation has failed: ") + e.what());
}

}  // namespace tessel
