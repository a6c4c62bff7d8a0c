/*
 * Starts the logging library for a program, sets up its channels and turns core errors and event
 * fields into text. Constructing Initialize first runs Bind, which may register for core trace
 * events, then installs the two formatters, starts the library and configures the channels. Events
 * then pass from the core library through Bind to the library's tracer. Destruction runs the other
 * way: the library is stopped first, and Bind unregisters afterwards. The cookie decides who may
 * stop the library, and a process-wide counter decides which Bind registers.
 */
#include "logging/program/initialize.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/common/string.h"
#include "logging/channel_records.h"
#include "logging/helper/format_event_message.h"

namespace Logging {

const char* const DefaultConsoleChannelID = "cout";

namespace {

// Counts constructions and is never lowered, so a Bind made after the first one has died does not
// register either.
std::atomic<unsigned> g_bindCount{0};

// Returns a terminated UTF-8 copy in memory from Logging_Malloc, which the receiver must free, or
// null when the allocation fails. The size is taken after conversion, as one 16-bit unit can need
// up to three bytes.
char* CopyOut(const Common::String& text) {
  std::string utf8;
  Common::ConvertToUtf8(utf8, text.c_str(), text.size());
  auto* out = static_cast<char*>(Logging_Malloc(static_cast<std::uint32_t>(utf8.size() + 1)));
  if (out != nullptr) std::memcpy(out, utf8.c_str(), utf8.size() + 1);
  return out;
}

// Turns each byte into one character without decoding; null gives an empty string. The cast to
// unsigned char stops sign extension where char is signed: 0xE9 becomes 0x00E9, not 0xFFE9.
Common::String Widen(const char* text) {
  Common::String out;
  for (; text != nullptr && *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

Common::String Narrow(const char* format, ...) __attribute__((format(printf, 1, 2)));
Common::String Narrow(const char* format, ...) {
  // Output beyond 63 characters would be cut. The callers format a single number each, and a
  // 64-bit integer or a double with 16 digits stays well below that.
  char buffer[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  Common::String out;
  Common::ConvertFromUtf8(out, buffer, static_cast<std::size_t>(-1));
  return out;
}

// A record of the flat interface for a type, from Logging_Malloc, with the common defaults
// (enabled, level 2, no message prefix); freed with Logging_FreeChannelConfig.
template <class Record>
Record* NewRecord(std::uint32_t type, std::uint32_t flags) {
  auto* record = static_cast<Record*>(Logging_Malloc(sizeof(Record)));
  if (record == nullptr) return nullptr;
  *record = Record{};
  // The size in the head covers the whole Record, not just the head.
  record->Head = _log_channel_config{sizeof(Record), type, 1, 2, flags, ""};
  return record;
}

// Tunes a channel from a record made here, then frees it; the library's answer, or the
// internal-error code when no record could be made.
template <class Record>
int TuneWith(const char* channel, Record* record) {
  // Accepting null here lets callers pass the result of NewRecord straight in.
  if (record == nullptr) return LOGGING_RC_INTERNAL;
  const int rc = Logging_TuneChannel(channel, &record->Head);
  Logging_FreeChannelConfig(&record->Head);
  return rc;
}

}  // namespace

// The folder is read up to its terminating zero; a null folder leaves LogDir null.
InitConfig::InitConfig(const unsigned short* logFolder, bool controlPipe, bool listener, XmlConfigType xml) {
  std::string folder;
  if (logFolder != nullptr) Common::ConvertToUtf8(folder, logFolder, static_cast<std::size_t>(-1));
  LogDir = logFolder != nullptr ? strdup(folder.c_str()) : nullptr;
  ConfigDir = nullptr;
  ConfigFile = nullptr;
  ControlPipe = controlPipe ? 1 : 0;
  Listener = listener ? 1 : 0;
  MinPort = 0;
  MaxPort = 0;
  XmlConfig = xml;
}

InitConfig::~InitConfig() {
  // The three texts are released with free, so whoever sets ConfigDir or ConfigFile after
  // construction must hand over memory from malloc or strdup. Null is fine for free.
  std::free(const_cast<char*>(LogDir));
  std::free(const_cast<char*>(ConfigDir));
  std::free(const_cast<char*>(ConfigFile));
}

Bind::Bind() {
  // fetch_add returns the count before the increment, so exactly one constructor sees 0, even when
  // several threads construct at once.
  if (g_bindCount.fetch_add(1) == 0) {
    Common::AddTraceLogic(*this);
    registered_ = true;
  }
}

Bind::~Bind() {
  if (registered_) Common::RemoveTraceLogic(*this);
}

void Bind::Trace(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) {
  Trace(nullptr, level, module, code, text);
}

void Bind::Trace(const char* channel, Common::EventLevel level, unsigned int module, unsigned int code,
                 const unsigned short* text) {
  _log_tracer_t* tracer = Logging_GetTracer();
  // Module and code are cut to their low 16 bits: 0x12345 arrives as 0x2345.
  tracer->Trace(tracer, channel, level, static_cast<std::uint16_t>(module), static_cast<std::uint16_t>(code), text);
}

void Bind::TraceWithFields(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
                           const EventField* fields, int count) {
  TraceWithFields(nullptr, level, module, code, text, fields, count);
}

void Bind::TraceWithFields(const char* channel, Common::EventLevel level, unsigned int module, unsigned int code,
                           const unsigned short* text, const EventField* fields, int count) {
  _log_tracer_t* tracer = Logging_GetTracer();
  // The cast relies on EventField and _log_event_field having the same layout, and FormatField
  // casts back the same way. A change to one must be made to the other.
  tracer->TraceWithFields(tracer, channel, level, static_cast<std::uint16_t>(module), static_cast<std::uint16_t>(code),
                          text, reinterpret_cast<const _log_event_field*>(fields), count);
}

void Bind::TraceError(Common::EventLevel level, const Common::Error& error) { TraceError(nullptr, level, error); }

void Bind::TraceError(const char* channel, Common::EventLevel level, const Common::Error& error) {
  _log_tracer_t* tracer = Logging_GetTracer();
  // FormatCommonError later casts this pointer back to Common::Error, so it must point to a real
  // one.
  tracer->TraceError(tracer, channel, level, &error);
}

Initialize::Initialize(const InitConfig& config, const char* mainChannel, const char* consoleChannel) {
  // Both formatters are in place before the library starts, so no event can meet it without them.
  Logging_SetErrorFormatter(ErrorFormatter::FormatCommonError);
  Logging_SetFieldFormatter(FieldFormatter::FormatField);
  // The cookie is 0 when the start is refused, for instance because the library is already
  // running. Channels are still configured in that case.
  cookie_ = Logging_InitializeEx(&config, nullptr);
  if (mainChannel != nullptr) ConfigureChannels(mainChannel, consoleChannel);
}

Initialize::~Initialize() {
  // With a cookie of 0 this object did not start the library, so it leaves it running for the one
  // that did.
  if (cookie_ != 0) Logging_Deinitialize(cookie_);
}

// The records are built here from the shared record layouts: the program reaches the library
// through its flat interface alone, so it links with the shared library and nothing else of it.
void Initialize::ConfigureChannels(const char* mainChannel, const char* consoleChannel) {
  // Channels are created before they are made default or linked, and the stored configuration is
  // read last, when they all exist.
  auto* scope = NewRecord<_log_logscope_config>(CT_LOGSCOPE, kDefaultFlags);
  if (scope != nullptr) {
    scope->Folder = "";
    // The channel name starts the file name: for "tool" the first file is tool.0.log.gz.
    scope->Prefix = mainChannel;
    scope->Extension = "log";
    scope->MaxSize = 1048576;
    scope->MaxFiles = 10;
    scope->Compression = 1;  // gzip chunks
    scope->OneDay = 0;
    // Only this answer leads to the console fallback; after other failures the set-up simply goes
    // on.
    if (TuneWith(mainChannel, scope) == LOGGING_RC_UNSUPPORTED_BACKEND_TYPE) {
      // A library without numbered files: the main channel writes to the console meanwhile.
      (void)TuneWith(mainChannel, NewRecord<_log_console_channel_config>(CT_CONSOLE, kDefaultFlags));
    }
  }
  Logging_SetDefaultChannel(mainChannel);
  Logging_LinkChannel("debugger", mainChannel);
  if (consoleChannel != nullptr) {
    (void)TuneWith(consoleChannel, NewRecord<_log_console_channel_config>(CT_CONSOLE, kDefaultConsoleFlags));
    Logging_LinkChannel(consoleChannel, mainChannel);
  }
  Logging_ReadConfiguration();
}

// Each output is optional and skipped when its pointer is null. With textOnly a success yields an
// empty text, not null; otherwise the full event message is built for the channel and level.
void ErrorFormatter::FormatCommonError(const char* channel, int level, const _log_error_t* error, char** text,
                                       bool textOnly, std::uint16_t* module, std::uint16_t* code) {
  if (error == nullptr) return;
  const auto& value = *static_cast<const Common::Error*>(error);
  if (text != nullptr) {
    *text = CopyOut(textOnly ? (value.IsSuccess() ? Common::String() : value.Text())
                             : Common::FormatEventMessage(channel, static_cast<Common::EventLevel>(level), value));
  }
  // Success reports 0 for both parts. An error of 0x4000E splits into module 4 and code 0xE.
  const unsigned int full = value.IsSuccess() ? 0 : value.Code();
  if (module != nullptr) *module = static_cast<std::uint16_t>(Common::GetModuleCode(full));
  if (code != nullptr) *code = static_cast<std::uint16_t>(Common::GetErrorCode(full));
}

void FieldFormatter::FormatField(const unsigned short* message, const _log_event_field* fields, int count,
                                 char** text) {
  if (text == nullptr) return;
  Common::String result = message != nullptr ? Common::String(message) : Common::String();
  // Without fields the message stands alone, with no "; " after it. Message m with a field n of -5
  // gives m; n="-5".
  if (fields != nullptr && count > 0) {
    const auto* entries = reinterpret_cast<const EventField*>(fields);
    result += Widen("; ");
    for (int i = 0; i < count; ++i) {
      if (i != 0) result += Widen(", ");
      result += Widen(entries[i].name);
      result += Widen("=\"");
      result += ConvertToString(entries[i].value);
      result.push_back('"');
    }
  }
  *text = CopyOut(result);
}

// The type number selects which member of the union is read, so it must match the member that was
// stored.
Common::String FieldFormatter::ConvertToString(const EventVariant& value) {
  switch (value.type) {
    case 0:
    case 5:
      return Narrow("%lli", value.value.i);
    case 1:
    case 6:
      return Narrow("%llu", value.value.u);
    case 2:
    case 3:
      return Narrow("%.16g", value.value.d);
    case 4:
      return value.value.w != nullptr ? Common::String(value.value.w) : Common::String();
    case 7:
      return Widen(value.value.a);
    case 8:
      return Narrow("%s", value.value.b ? "1" : "0");
    default:
      // An unknown type yields an empty value, so the field still appears by name, as in odd="".
      return Common::String();
  }
}

}  // namespace Logging
