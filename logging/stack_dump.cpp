/*
 * Captures the calling thread's stack, turns each frame into a line of text and hands the lines
 * one by one to a callback. The formatter cuts the raw text into module, symbol and offset and
 * demangles the symbol where possible. The line buffer is reused for the next frame, so a callback
 * that keeps the text has to copy it.
 */
#include "logging/stack_dump.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Common {

namespace {

// A frame line of backtrace_symbols looks like "path(symbol+0x1f) [0x...]"; the symbol runs
// from the last '(' or blank followed by '_' to the last '+'.
void FormatFrame(const char* raw, char* out, std::size_t size) {
  const std::string line(raw);
  std::size_t start = std::string::npos;
  // Searches from the right and stores the index of the underscore itself. In "a.out(_Z1fv+0x1f)
  // [0x1]" start is 6 and the plus is at 11, which gives the symbol "_Z1fv" and the prefix
  // "a.out".
  for (std::size_t i = line.size(); i > 0; --i) {
    const char c = line[i - 1];
    if ((c == ' ' || c == '(') && i < line.size() && line[i] == '_') {
      start = i;
      break;
    }
  }
  const std::size_t plus = line.rfind('+');
  // Frames without such a symbol, for instance a plain "main", are passed on as they came.
  if (start == std::string::npos || plus == std::string::npos || plus <= start) {
    std::snprintf(out, size, "%-40s", raw);
    return;
  }
  const std::string prefix = line.substr(0, start - 1);
  const std::string symbol = line.substr(start, plus - start);
  const std::string offset = line.substr(plus);
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::snprintf(out, size, "%-30s %-40s %s", prefix.c_str(), demangled, offset.c_str());
  } else {
    std::snprintf(out, size, "%-30s %-38s() %s", prefix.c_str(), symbol.c_str(), offset.c_str());
  }
  // The demangler allocates its result with malloc; on failure this is a free of null, which does
  // nothing.
  std::free(demangled);
}

}  // namespace

bool DumpStack(const DumpStackParam& param) {
  // A limit of zero still captures one frame.
  std::vector<void*> frames(param.maxFrames != 0 ? param.maxFrames : 1);
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = backtrace_symbols(frames.data(), count);
  if (symbols == nullptr) return false;
  bool complete = true;
  char line[4096];
  for (int i = 0; i < count; ++i) {
    FormatFrame(symbols[i], line, sizeof(line));
    if (param.callback != nullptr && !param.callback(static_cast<unsigned>(i), line, param.context)) {
      complete = false;
      break;
    }
  }
  // The array and its strings are one allocation, so a single free releases them all.
  std::free(symbols);
  return complete;
}

}  // namespace Common
