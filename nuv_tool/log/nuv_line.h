#pragma once

#include "core/common/events.h"
#include "core/common/log_stream.h"

// One log line of the tool on a named channel: the pieces are streamed into one statement and
// delivered with the site tag of the line the macro is written on.
#define NUV_LOG(channel, level, pieces)                                 \
  do {                                                                  \
    _log_line_tag nuv_tag_;                                             \
    OSTRO_LOG_LINE_TAG(nuv_tag_);                                       \
    Ostro::LogStreamWrapper([&nuv_tag_](const std::string& nuv_line_) { \
      Log(nuv_tag_, (level), (channel), "%s", nuv_line_.c_str());       \
    }) << pieces;                                                       \
  } while (0)

// Progress and failures of the run.
#define NUV_EVENT(level, pieces) NUV_LOG("nuv-event", Common::EventLevel##level, pieces)
// Inner steps.
#define NUV_DETAIL(level, pieces) NUV_LOG("nuv-detail", Common::EventLevel##level, pieces)
