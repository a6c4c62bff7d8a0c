/*
 * Each back end gets a plain C record that begins with the shared 32-byte head and then adds its
 * own settings, so code holding only a head pointer can look at the type before it treats the
 * memory as the larger record. The constants after the records supply the type numbers and the
 * output bits that go into that head. The assertions at the end tie the whole layout to 8-byte
 * pointers and natural alignment, so a build with another layout stops at compile time.
 */
#pragma once

// The per-type channel records that follow the common head of logging.h, with the channel types
// and output flags they carry. They cross between separately built deliverables, so every size
// and offset is pinned below.

#include <cstddef>
#include <cstdint>

#include "logging/logging.h"

extern "C" {

// These three records add nothing to the head, and their separate names only tell the types apart.
// Giving one of them a field breaks its 32-byte assertion below.
typedef struct _log_null_channel_config {
  _log_channel_config Head;
} _log_null_channel_config;

typedef struct _log_debugger_channel_config {
  _log_channel_config Head;
} _log_debugger_channel_config;

typedef struct _log_console_channel_config {
  _log_channel_config Head;
} _log_console_channel_config;

// The two one-byte switches sit at 32 and 33, and two bytes of padding bring MaxSize to 36. A
// further one-byte field after OneDay would fit into that padding without moving anything, and the
// pins would not notice it.
typedef struct _log_file_channel_config {
  _log_channel_config Head;
  std::uint8_t Append;
  std::uint8_t OneDay;
  std::uint32_t MaxSize;
  const char* File;
} _log_file_channel_config;

// The record carries just a pointer to the tracer's table of entries, not the table itself.
typedef struct _log_custom_channel_config {
  _log_channel_config Head;
  _log_tracer_t* TracerIf;
} _log_custom_channel_config;

// OneDay is a single byte at 68, and three bytes of tail padding round the record up to 72, a
// multiple of the pointer size.
typedef struct _log_logscope_config {
  _log_channel_config Head;
  const char* Folder;
  const char* Prefix;
  const char* Extension;
  std::uint32_t MaxSize;
  std::uint32_t MaxFiles;
  std::uint32_t Compression;
  std::uint8_t OneDay;
} _log_logscope_config;

typedef struct _log_gate_channel_config {
  _log_channel_config Head;
  const char* Server;
  std::uint32_t Port;
  std::uint8_t Filter;
} _log_gate_channel_config;

// The four 32-bit numbers fill 32 to 47 exactly, so the pointers start at 48 without padding. An
// odd number of them would leave a gap before Folder.
typedef struct _log_file_folder_channel_config {
  _log_channel_config Head;
  std::uint32_t MaxSize;
  std::uint32_t MaxFiles;
  std::uint32_t MaxAge;
  std::uint32_t ScanPeriod;
  const char* Folder;
  const char* File;
  const char* Prefix;
  const char* Extension;
} _log_file_folder_channel_config;

typedef struct _log_shared_file_channel_config {
  _log_channel_config Head;
  std::uint32_t MaxSize;
  std::uint32_t Timeout;
  const char* File;
  std::uint8_t OneDay;
} _log_shared_file_channel_config;

}  // extern "C"

// The values that go into the records: channel types and output flags. Header-only, so that a
// program fills records for the shared library with nothing of the library's code.
namespace Logging {

// The underlying type is fixed at 32 bits, which matches the four bytes between Type at 4 and
// Enabled at 8. The values skip 3 and 5, so a type cannot serve as an index into a dense table.
enum ChannelType : std::uint32_t {
  CT_NULL = 0,
  CT_DEBUGGER = 1,
  CT_CONSOLE = 2,
  CT_FILE = 4,
  CT_CUSTOM = 6,
  CT_LOGSCOPE = 7,
  CT_GATE = 8,
  CT_FILEFOLDER = 9,
  CT_SHAREDFILE = 10,
};

// Each flag is a single bit: the run from 0x4 to 0x2000 gives 0x3ffc, and the last two add
// 0x300000. Together they are exactly kOutputFlagMask, so a new flag has to be added to the mask
// as well.
inline constexpr std::uint32_t OF_NATIVE_EOL = 0x4;
inline constexpr std::uint32_t OF_DEBUG = 0x8;
inline constexpr std::uint32_t OF_TIMESTAMP = 0x10;
inline constexpr std::uint32_t OF_TID = 0x20;
inline constexpr std::uint32_t OF_SIGNATURE = 0x40;
inline constexpr std::uint32_t OF_DUMPERROR = 0x80;
inline constexpr std::uint32_t OF_NOLF = 0x100;
inline constexpr std::uint32_t OF_DUMPLINE = 0x200;
inline constexpr std::uint32_t OF_DUMPFUNCTION = 0x400;
inline constexpr std::uint32_t OF_HIGHLIGHT = 0x800;
inline constexpr std::uint32_t OF_PID = 0x1000;
inline constexpr std::uint32_t OF_PNAME = 0x2000;
inline constexpr std::uint32_t OF_TZD = 0x100000;
inline constexpr std::uint32_t OF_NOSTDERR = 0x200000;

// The output bits a configuration may carry into a line; the rest belong to the back end.
constexpr std::uint32_t kOutputFlagMask = 0x303ffc;
// 0x1000f4 is OF_TZD with OF_DUMPERROR, OF_SIGNATURE, OF_TID, OF_TIMESTAMP and OF_NATIVE_EOL.
constexpr std::uint32_t kDefaultFlags = 0x1000f4;
// The default set plus OF_HIGHLIGHT (0x800).
constexpr std::uint32_t kDefaultConsoleFlags = 0x1008f4;
// The default set plus OF_PID and OF_PNAME (0x1000 + 0x2000).
constexpr std::uint32_t kDefaultSharedFileFlags = 0x1030f4;

}  // namespace Logging

// A failed pin names the record and field in its message, such as "_log_gate_channel_config.Port".
#define LOGGING_PIN(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)

// ControlPipe and Listener take one byte each at 24 and 25, and padding up to 28 aligns MinPort.
static_assert(sizeof(_log_init_config_t) == 40);
LOGGING_PIN(_log_init_config_t, LogDir, 0);
LOGGING_PIN(_log_init_config_t, ConfigDir, 8);
LOGGING_PIN(_log_init_config_t, ConfigFile, 16);
LOGGING_PIN(_log_init_config_t, ControlPipe, 24);
LOGGING_PIN(_log_init_config_t, Listener, 25);
LOGGING_PIN(_log_init_config_t, MinPort, 28);
LOGGING_PIN(_log_init_config_t, MaxPort, 32);
LOGGING_PIN(_log_init_config_t, XmlConfig, 36);

// Every channel record starts with this head, so a change of its size moves the fields of all of
// them. Flags ends at 20 and four bytes of padding align MsgPrefix at 24.
static_assert(sizeof(_log_channel_config) == 32);
LOGGING_PIN(_log_channel_config, Size, 0);
LOGGING_PIN(_log_channel_config, Type, 4);
LOGGING_PIN(_log_channel_config, Enabled, 8);
LOGGING_PIN(_log_channel_config, Level, 12);
LOGGING_PIN(_log_channel_config, Flags, 16);
LOGGING_PIN(_log_channel_config, MsgPrefix, 24);

static_assert(sizeof(_log_line_tag) == 24);
LOGGING_PIN(_log_line_tag, File, 0);
LOGGING_PIN(_log_line_tag, Function, 8);
LOGGING_PIN(_log_line_tag, Line, 16);

// The entries have equal size, so swapping two of them would leave the size at 40; only the
// offsets catch a changed order.
static_assert(sizeof(_log_tracer_t) == 40);
LOGGING_PIN(_log_tracer_t, AddRef, 0);
LOGGING_PIN(_log_tracer_t, Release, 8);
LOGGING_PIN(_log_tracer_t, Trace, 16);
LOGGING_PIN(_log_tracer_t, TraceWithFields, 24);
LOGGING_PIN(_log_tracer_t, TraceError, 32);

static_assert(sizeof(_log_null_channel_config) == 32);
static_assert(sizeof(_log_debugger_channel_config) == 32);
static_assert(sizeof(_log_console_channel_config) == 32);

static_assert(sizeof(_log_file_channel_config) == 48);
LOGGING_PIN(_log_file_channel_config, Append, 32);
LOGGING_PIN(_log_file_channel_config, OneDay, 33);
LOGGING_PIN(_log_file_channel_config, MaxSize, 36);
LOGGING_PIN(_log_file_channel_config, File, 40);

static_assert(sizeof(_log_custom_channel_config) == 40);
LOGGING_PIN(_log_custom_channel_config, TracerIf, 32);

static_assert(sizeof(_log_logscope_config) == 72);
LOGGING_PIN(_log_logscope_config, Folder, 32);
LOGGING_PIN(_log_logscope_config, Prefix, 40);
LOGGING_PIN(_log_logscope_config, Extension, 48);
LOGGING_PIN(_log_logscope_config, MaxSize, 56);
LOGGING_PIN(_log_logscope_config, MaxFiles, 60);
LOGGING_PIN(_log_logscope_config, Compression, 64);
LOGGING_PIN(_log_logscope_config, OneDay, 68);

static_assert(sizeof(_log_gate_channel_config) == 48);
LOGGING_PIN(_log_gate_channel_config, Server, 32);
LOGGING_PIN(_log_gate_channel_config, Port, 40);
LOGGING_PIN(_log_gate_channel_config, Filter, 44);

static_assert(sizeof(_log_file_folder_channel_config) == 80);
LOGGING_PIN(_log_file_folder_channel_config, MaxSize, 32);
LOGGING_PIN(_log_file_folder_channel_config, MaxFiles, 36);
LOGGING_PIN(_log_file_folder_channel_config, MaxAge, 40);
LOGGING_PIN(_log_file_folder_channel_config, ScanPeriod, 44);
LOGGING_PIN(_log_file_folder_channel_config, Folder, 48);
LOGGING_PIN(_log_file_folder_channel_config, File, 56);
LOGGING_PIN(_log_file_folder_channel_config, Prefix, 64);
LOGGING_PIN(_log_file_folder_channel_config, Extension, 72);

static_assert(sizeof(_log_shared_file_channel_config) == 56);
LOGGING_PIN(_log_shared_file_channel_config, MaxSize, 32);
LOGGING_PIN(_log_shared_file_channel_config, Timeout, 36);
LOGGING_PIN(_log_shared_file_channel_config, File, 40);
LOGGING_PIN(_log_shared_file_channel_config, OneDay, 48);

#undef LOGGING_PIN
