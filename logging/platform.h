#pragma once

// The logging library's own thin layer over the system: identifiers, sleeping, a 32-bit
// millisecond clock, text splitting and the executable's name.

#include <cstdint>
#include <string>
#include <vector>

namespace Logging {

std::uint32_t GetCurrentProcessId();
// The calling thread's pthread identifier as a number: the thread id of log lines.
std::uint64_t GetCurrentThreadId();
void Sleep(std::uint32_t ms);
// Wall-clock milliseconds cut to 32 bits; wraps about every 49.7 days.
std::uint32_t GetTimeInMillisec();
std::string dword2str(std::uint32_t value);
// Appends the non-empty pieces between separators; out is not cleared.
void Split(const std::string& text, char separator, std::vector<std::string>& out);

std::string GetExeName();
std::string GetExeDirectory();
std::string TrimExtension(const std::string& name);

// Tells the processor that the caller is spinning on a value another thread will change.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace Logging
