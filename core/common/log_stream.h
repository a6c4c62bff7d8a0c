#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "core/common/error.h"
// Header only (target logging_api): Logging_LogWithTag comes from liblogging.so in programs and
// from the recording double in the core library's tests.
#include "logging/logging.h"

// A printf-style log call: forwards channel, level, format, its arguments and the site tag to
// the logging library. Delivery functions pass "%s" and the finished line, so a line is never
// read as a format.
void Log(_log_line_tag tag, int level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

namespace Ostro {

// One log statement: pieces are streamed in and, when the statement ends, the finished UTF-8
// line is handed once to the delivery function.
class LogStreamWrapper {
 public:
  using Delivery = std::function<void(const std::string&)>;

  explicit LogStreamWrapper(Delivery delivery) : delivery_(std::move(delivery)) {}
  ~LogStreamWrapper();
  LogStreamWrapper(const LogStreamWrapper&) = delete;
  LogStreamWrapper& operator=(const LogStreamWrapper&) = delete;

  std::ostringstream& Stream() { return stream_; }

 private:
  std::ostringstream stream_;
  Delivery delivery_;
};

// An error is appended in its whole text form, a UTF-16 text converted to UTF-8.
LogStreamWrapper&& operator<<(LogStreamWrapper&& statement, const Common::Error& error);
LogStreamWrapper&& operator<<(LogStreamWrapper&& statement, const Common::String& text);

// Any other value with the stream's own formatting; std::string as its bytes.
template <class T>
LogStreamWrapper&& operator<<(LogStreamWrapper&& statement, const T& value) {
  statement.Stream() << value;
  return std::move(statement);
}

}  // namespace Ostro

// Builds the site tag of the line it is written on, for delivery functions.
#define OSTRO_LOG_LINE_TAG(tag) Logging_BuildLineTag(&(tag), __FILE__, __PRETTY_FUNCTION__, __LINE__)

// One log statement on `channel` (null: the default channel), tagged with the line it is written
// on: OSTRO_LOG_TO(Common::EventLevelInformation, "nuv-event", "Saved: " << path);
#define OSTRO_LOG_TO(level, channel, pieces)                          \
  do {                                                                \
    _log_line_tag ostro_tag_;                                         \
    OSTRO_LOG_LINE_TAG(ostro_tag_);                                   \
    Ostro::LogStreamWrapper([&ostro_tag_](const std::string& line_) { \
      Log(ostro_tag_, (level), (channel), "%s", line_.c_str());       \
    }) << pieces;                                                     \
  } while (0)
