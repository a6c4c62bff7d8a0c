#pragma once

// The flat interface of the logging library: the only door through which programs and other
// libraries reach it. Header-only target logging_api. Callers such as the core library's log
// statements declare no dependency on an implementation: the functions are bound at link time,
// by liblogging.so in programs and by the recording double (core_common_logging_double) in the
// core library's tests. The records cross between separately built deliverables, so their layout
// (fields in this order, natural alignment) is part of the contract. Pointers passed in are
// borrowed for the call; the library copies what it keeps.

#include <cstdarg>
#include <cstdint>

extern "C" {

// Start-up record read by Logging_InitializeEx.
typedef struct _log_init_config_t {
  const char* LogDir;      // folder of relative log file names, may be null
  const char* ConfigDir;   // folder searched for XML configuration files, may be null
  const char* ConfigFile;  // the single configuration file when XmlConfig is 3, may be null
  std::uint8_t ControlPipe;
  std::uint8_t Listener;
  std::uint32_t MinPort;
  std::uint32_t MaxPort;    // exclusive
  std::uint32_t XmlConfig;  // 0 none, 1 file named after the executable, 2 every *.config, 3 ConfigFile
} _log_init_config_t;

// Head shared by every channel record; the per-type tail follows it.
typedef struct _log_channel_config {
  std::uint32_t Size;  // byte size of the whole record, tail included
  std::uint32_t Type;  // 0 null, 1 debugger, 2 console, 4 file, 6 custom, 7 logscope, 8 gate,
                       // 9 filefolder, 10 sharedfile
  std::uint8_t Enabled;
  std::uint32_t Level;
  std::uint32_t Flags;
  const char* MsgPrefix;
} _log_channel_config;

// The site of a log call, passed by value; its texts are borrowed for the call.
typedef struct _log_line_tag {
  const char* File;
  const char* Function;  // the function's signature as the compiler spells it
  int Line;
} _log_line_tag;

// Opaque: the address of a Common::Error value.
typedef void _log_error_t;

// Opaque: the flat view of an EventField array entry.
typedef struct _log_event_field _log_event_field;

// A tracer: a table of five functions, each taking the table's own address first, so an
// implementation puts it at the start of a larger record carrying its state.
typedef struct _log_tracer_t _log_tracer_t;
struct _log_tracer_t {
  void (*AddRef)(_log_tracer_t* tracer);
  int (*Release)(_log_tracer_t* tracer);
  void (*Trace)(_log_tracer_t* tracer, const char* channel, int level, std::uint16_t module, std::uint16_t code,
                const unsigned short* message);
  void (*TraceWithFields)(_log_tracer_t* tracer, const char* channel, int level, std::uint16_t module,
                          std::uint16_t code, const unsigned short* message, const _log_event_field* fields, int count);
  void (*TraceError)(_log_tracer_t* tracer, const char* channel, int level, const _log_error_t* error);
};

// Formatter callbacks, registered once per process (the last registration wins).
typedef void (*_log_error_formatter_t)(const char* channel, int level, const _log_error_t* error, char** text,
                                       bool textOnly, std::uint16_t* module, std::uint16_t* code);
typedef void (*_log_field_formatter_t)(const unsigned short* message, const _log_event_field* fields, int count,
                                       char** text);

enum {
  LOGGING_RC_NOERROR = 0,
  LOGGING_RC_INTERNAL = 1,
  LOGGING_RC_INVALID_PARAM = 2,
  LOGGING_RC_REMOVE_CONSOLIDATED = 3,
  LOGGING_RC_ENDLESS_LOOP = 4,
  LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS = 5,
  LOGGING_RC_CHANNEL_DOES_NOT_EXIST = 6,
  LOGGING_RC_UNSUPPORTED_BACKEND_TYPE = 7,
  LOGGING_RC_NO_SUCH_PROPERTY = 8,
  LOGGING_RC_PROPERTY_TYPE_MISMATCH = 9,
  LOGGING_RC_NO_ACCESS = 10,
  LOGGING_RC_READ_ONLY = 11,
  LOGGING_RC_INVALID_CONFIG = 12,
};

void Logging_SetErrorFormatter(_log_error_formatter_t formatter);
void Logging_SetFieldFormatter(_log_field_formatter_t formatter);
int Logging_InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer);
void Logging_ReadConfiguration(void);
int Logging_TuneChannel(const char* channel, const _log_channel_config* config);
int Logging_SetDefaultChannel(const char* channel);
int Logging_LinkChannel(const char* listener, const char* source);
// One printf-style event on the channel (null or empty: the default channel). The argument
// order is fixed here for the library and all its callers: channel, level, site tag, format,
// and the caller's variable-argument list.
void Logging_LogWithTag(const char* channel, int level, _log_line_tag tag, const char* format, va_list args);
_log_tracer_t* Logging_GetTracer(void);
_log_line_tag* Logging_BuildLineTag(_log_line_tag* out, const char* file, const char* function, int line);
void* Logging_Malloc(std::uint32_t size);
void Logging_FreeChannelConfig(_log_channel_config* config);
int Logging_Deinitialize(int cookie);
int Logging_GetLevel(const char* channel, int* level);

}  // extern "C"
