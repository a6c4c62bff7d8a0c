// The helper's log lines: one statement, built from streamed pieces, goes with its site tag to
// the default channel (the channel named after the program).
#pragma once

#include "core/common/events.h"
#include "core/common/log_stream.h"

#define HELPER_LOG(level, pieces)                                      \
  do {                                                                 \
    _log_line_tag helper_tag_;                                         \
    OSTRO_LOG_LINE_TAG(helper_tag_);                                   \
    Ostro::LogStreamWrapper([&helper_tag_](const std::string& line_) { \
      Log(helper_tag_, (level), nullptr, "%s", line_.c_str());         \
    }) << pieces;                                                      \
  } while (0)

#define HELPER_DEBUG(pieces) HELPER_LOG(Common::EventLevelDebug, pieces)
#define HELPER_INFO(pieces) HELPER_LOG(Common::EventLevelInformation, pieces)
#define HELPER_WARNING(pieces) HELPER_LOG(Common::EventLevelWarning, pieces)
#define HELPER_ERROR(pieces) HELPER_LOG(Common::EventLevelError, pieces)
