// The flat interface: the only symbols the shared library exports. Every function forwards to
// the one manager; nothing throws across this border.

#include <cstdlib>

#include "logging/log_event.h"
#include "logging/logging.h"
#include "logging/manager.h"

#define LOGGING_EXPORT __attribute__((visibility("default")))

using Logging::GetLogger;

extern "C" {

LOGGING_EXPORT void Logging_SetErrorFormatter(_log_error_formatter_t formatter) {
  Logging::LogEvent::ErrorsFormatter.store(formatter, std::memory_order_release);
}

LOGGING_EXPORT void Logging_SetFieldFormatter(_log_field_formatter_t formatter) {
  Logging::LogEvent::FieldsFormatter.store(formatter, std::memory_order_release);
}

LOGGING_EXPORT int Logging_InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer) {
  try {
    return static_cast<int>(GetLogger().InitializeEx(config, panicTracer));
  } catch (...) {
    return 0;
  }
}

LOGGING_EXPORT void Logging_ReadConfiguration(void) {
  try {
    GetLogger().ReadConfiguration();
  } catch (...) {
  }
}

LOGGING_EXPORT int Logging_TuneChannel(const char* channel, const _log_channel_config* config) {
  try {
    return GetLogger().TuneChannel(channel, config);
  } catch (...) {
    return LOGGING_RC_INTERNAL;
  }
}

LOGGING_EXPORT int Logging_SetDefaultChannel(const char* channel) {
  try {
    return GetLogger().SetDefaultChannel(channel);
  } catch (...) {
    return LOGGING_RC_INTERNAL;
  }
}

LOGGING_EXPORT int Logging_LinkChannel(const char* listener, const char* source) {
  try {
    return GetLogger().LinkChannel(listener, source);
  } catch (...) {
    return LOGGING_RC_INTERNAL;
  }
}

LOGGING_EXPORT void Logging_LogWithTag(const char* channel, int level, _log_line_tag tag, const char* format,
                                       va_list args) {
  try {
    GetLogger().Log(channel, level, &tag, format, args, false);
  } catch (...) {
  }
}

LOGGING_EXPORT _log_tracer_t* Logging_GetTracer(void) { return GetLogger().GetTracer(); }

LOGGING_EXPORT _log_line_tag* Logging_BuildLineTag(_log_line_tag* out, const char* file, const char* function,
                                                   int line) {
  out->File = file;
  out->Function = function;
  out->Line = line;
  return out;
}

LOGGING_EXPORT void* Logging_Malloc(std::uint32_t size) { return std::malloc(size); }

LOGGING_EXPORT void Logging_FreeChannelConfig(_log_channel_config* config) { std::free(config); }

LOGGING_EXPORT int Logging_Deinitialize(int cookie) {
  try {
    return GetLogger().Deinitialize(static_cast<std::uint32_t>(cookie));
  } catch (...) {
    return 0;
  }
}

LOGGING_EXPORT int Logging_GetLevel(const char* channel, int* level) {
  if (level == nullptr) return LOGGING_RC_INVALID_PARAM;
  try {
    return GetLogger().GetLevel(channel, *level) ? LOGGING_RC_NOERROR : LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  } catch (...) {
    return LOGGING_RC_INTERNAL;
  }
}

}  // extern "C"
