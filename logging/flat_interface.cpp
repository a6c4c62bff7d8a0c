// The flat interface: the only symbols the shared library exports. Every function forwards to
// the one manager; nothing throws across this border.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logging/hot_filter.h"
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
  // A filtered-out line is answered here, before the jump on to the manager.
  if (Logging::HotFilteredOut(channel, level)) return;
  Logging::LogPrintf(channel, level, tag, format, args);
}

LOGGING_EXPORT _log_tracer_t* Logging_GetTracer(void) { return GetLogger().GetTracer(); }

LOGGING_EXPORT _log_line_tag* Logging_BuildLineTag(_log_line_tag* out, const char* file, const char* function,
                                                   int line) {
#if defined(__SSE2__) && defined(__x86_64__)
  // The caller passes the tag on by value at once, and compilers copy it as one 16-byte load of
  // the two pointers and one 8-byte load of the line with the padding behind it. Stores of the
  // same widths let those loads take the values straight from the stores; narrower ones make
  // them wait until the stores reach the cache, longer than a whole filtered-out call.
  static_assert(offsetof(_log_line_tag, File) == 0 && offsetof(_log_line_tag, Function) == 8 &&
                offsetof(_log_line_tag, Line) == 16 && sizeof(_log_line_tag) == 24);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_set_epi64x(reinterpret_cast<long long>(function), reinterpret_cast<long long>(file)));
  const std::uint64_t lineWord = static_cast<std::uint32_t>(line);  // little-endian: the line first
  std::memcpy(reinterpret_cast<char*>(out) + offsetof(_log_line_tag, Line), &lineWord, sizeof lineWord);
#else
  out->File = file;
  out->Function = function;
  out->Line = line;
#endif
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
