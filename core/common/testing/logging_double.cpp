#include "core/common/testing/logging_double.h"

#include <cstdio>

#include "logging/logging.h"

namespace LoggingDouble {
namespace {
std::vector<Call>& Recorded() {
  static std::vector<Call> calls;
  return calls;
}
}  // namespace

const std::vector<Call>& Calls() { return Recorded(); }
void Reset() { Recorded().clear(); }

}  // namespace LoggingDouble

extern "C" void Logging_LogWithTag(const char* channel, int level, _log_line_tag tag, const char* format,
                                   va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  LoggingDouble::Recorded().push_back({channel ? channel : "", channel == nullptr, level, format, message,
                                       tag.File ? tag.File : "", tag.Function ? tag.Function : "", tag.Line});
}

extern "C" _log_line_tag* Logging_BuildLineTag(_log_line_tag* out, const char* file, const char* function, int line) {
  out->File = file;
  out->Function = function;
  out->Line = line;
  return out;
}

// Programs that set channels up (the agent facade's own channel) meet a library that knows no
// channel here: nothing is tuned, and every channel is at the information level.
extern "C" int Logging_TuneChannel(const char*, const _log_channel_config*) { return 0; }

extern "C" int Logging_GetLevel(const char*, int* level) {
  if (level != nullptr) *level = 2;
  return 0;
}
