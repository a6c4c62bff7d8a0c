/*
 * Turns printf-style messages into events of the storage client's module. Trace asks
 * OnceTraceLevel, which reads the environment on the first call and keeps the answer, and returns
 * before any formatting when the level is 0. GetTraceLevel reads the variable afresh on each call.
 */
#include "core/network/quarry/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/common/environment.h"
#include "core/common/events.h"
#include "core/common/string.h"

namespace Quarry {

namespace {

constexpr size_t kLineBytes = 4096;

bool Equals(const Common::String& value, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != '\0'; ++i)
    if (i >= value.size() || value[i] != static_cast<unsigned char>(ascii[i])) return false;
  // Rejects a longer value: for "debug " the loop stops at 5 while the size is 6.
  return i == value.size();
}

int OnceTraceLevel() {
  static std::once_flag once;
  static int level = 0;
  std::call_once(once, [] { level = GetTraceLevel(); });
  return level;
}

}  // namespace

int GetTraceLevel() {
  const Common::String value = Common::GetEnvVariable(reinterpret_cast<const unsigned short*>(u"QRY_TRACE_LEVEL"));
  if (Equals(value, "debug")) return 1;
  if (Equals(value, "info")) return 2;
  return 0;
}

void Trace(Common::LineTag tag, const char* format, ...) {
  const int level = OnceTraceLevel();
  if (level == 0) return;
  char line[kLineBytes];
  int prefix = std::snprintf(line, sizeof line, "%s:%u: ", tag.file ? tag.file : "", tag.line);
  if (prefix < 0) return;
  // snprintf returns the length it wanted to write, so a prefix of 4096 or more has already filled
  // the line; the subtraction below would then wrap.
  if (static_cast<size_t>(prefix) < sizeof line) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
  }
  Common::String text;
  (void)Common::ConvertFromUtf8(text, line, static_cast<size_t>(-1));
  Common::Event(static_cast<Common::EventLevel>(level), kModule, 0, text.c_str());
}

std::string FormatString(const char* format, ...) {
  char buffer[kLineBytes];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return std::string();
  // n may exceed the buffer, so the copy goes by the terminator instead.
  return std::string(buffer);
}

}  // namespace Quarry
