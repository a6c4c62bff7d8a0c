/*
 * Joins the texts of an error and its causes, walking the chain until a cause reports success;
 * only the outermost error gets level and channel.
 */
#include "logging/helper/format_event_message.h"

#include "core/common/error_text.h"

namespace Common {

String FormatEventMessage(const char* channel, EventLevel level, const Error& error) {
  String text = FormatErrorDetails(error, true, static_cast<unsigned char>(level), channel);
  const String separator{'\n', '|'};
  for (Error cause = error.Cause(); !cause.IsSuccess(); cause = cause.Cause()) {
    text += separator;
    text += FormatErrorDetails(cause, false, 255, nullptr);
  }
  return text;
}

}  // namespace Common
