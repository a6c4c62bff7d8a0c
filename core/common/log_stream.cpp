/*
 * Passes printf-style calls on as a va_list, and gathers the pieces of a log statement in a stream
 * that the destructor hands over as one string.
 */
#include "core/common/log_stream.h"

#include "core/common/error_text.h"

void Log(_log_line_tag tag, int level, const char* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, tag, format, args);
  va_end(args);
}

namespace Ostro {

LogStreamWrapper::~LogStreamWrapper() { delivery_(stream_.str()); }

LogStreamWrapper&& operator<<(LogStreamWrapper&& statement, const Common::Error& error) {
  statement.Stream() << Common::ToStdString(error);
  // std::move only casts: the same temporary runs through the chain.
  return std::move(statement);
}

LogStreamWrapper&& operator<<(LogStreamWrapper&& statement, const Common::String& text) {
  std::string utf8;
  Common::ConvertToUtf8(utf8, text.data(), text.size());
  statement.Stream() << utf8;
  return std::move(statement);
}

}  // namespace Ostro
