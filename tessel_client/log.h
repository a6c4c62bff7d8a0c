#pragma once
// The library's own log sink: the host's log function, or standard output without one.

#include <exception>
#include <string>

namespace tessel {

enum LogLevel { kLogError = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3 };

// Whether a line of that level would be written; lets hot paths skip building it.
bool LogEnabled(int level) noexcept;
// Writes "level=...; message=" + text when the level is within the configured one. Never fails.
void Log(int level, const std::string& text) noexcept;
void LogJexError(const std::exception& e) noexcept;
void LogInternalError(const std::exception& e) noexcept;
void LogBadAlloc(const std::exception& e) noexcept;

}  // namespace tessel
