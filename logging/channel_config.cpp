/*
 * Carries a channel's configuration between its forms: an object of the class for its type, a C
 * record, a serialised stream, and the words for types, levels and flags. Create checks a record's
 * size against its type and copies it into a new object; CreateLogConfig goes the other way, with
 * a record whose texts still belong to the object. StoreToStream and RestoreFromStream put a type
 * word before the fields to select the class. A field added to a class has to be added to its
 * assignment, both record conversions and both stream operators, the latter two in the same order.
 */
#include "logging/channel_config.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "logging/assert.h"

namespace Logging {

namespace {

// Record fields and constructor arguments may be null, which std::string cannot be built from;
// null and empty both become an empty text.
std::string FromText(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Changes ASCII letters alone, so keyword matching does not depend on the locale. Null gives an
// empty word.
std::string Lower(const char* text) {
  std::string out = FromText(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The cast is unchecked: the caller must already have matched the record's type and size to
// Config, as Create does. The new object belongs to the caller.
template <class Config>
Config* FromRecordOf(const _log_channel_config* record) {
  auto* config = new Config();
  config->FromRecord(*reinterpret_cast<const typename Config::RecordType*>(record));
  return config;
}

template <class Config>
const Config& As(const ChannelConfig& source) {
  // Only reached after CheckSameType, or with a type the caller has tested.
  return static_cast<const Config&>(source);
}

}  // namespace

// The exact size in bytes that Create demands of a record, or 0 for an unknown type. The first
// three types have the bare 32-byte head; custom adds one 8-byte pointer, which makes 40. The
// numbers are written out, so a change to a record's layout has to be repeated here.
std::uint32_t RecordSize(std::uint32_t type) {
  switch (type) {
    case CT_NULL:
    case CT_DEBUGGER:
    case CT_CONSOLE:
      return 32;
    case CT_CUSTOM:
      return 40;
    case CT_FILE:
    case CT_GATE:
      return 48;
    case CT_SHAREDFILE:
      return 56;
    case CT_LOGSCOPE:
      return 72;
    case CT_FILEFOLDER:
      return 80;
    default:
      return 0;
  }
}

// Writes the fields common to all types. Derived classes call this first and then add their own,
// and RestoreCommon must read in exactly this order.
void ChannelConfig::operator>>(Serializer& out) const {
  out.PutDword(Type);
  out.PutBool(Enabled);
  out.PutDword(Level);
  out.PutDword(Flags);
  out.PutString(MsgPrefix);
}

void ChannelConfig::operator<<(Deserializer& in) { RestoreCommon(in); }

// Overwrites Type with the word from the stream, which need not fit the object's class;
// RestoreFromStream compares the two afterwards.
void ChannelConfig::RestoreCommon(Deserializer& in) {
  Type = in.GetDword();
  Enabled = in.GetBool();
  Level = in.GetDword();
  Flags = in.GetDword();
  MsgPrefix = in.GetString();
}

// Takes the common fields from a source of any type, without the type check that most derived
// assignments make.
ChannelConfig& ChannelConfig::operator=(const ChannelConfig& source) {
  CopyCommon(source);
  return *this;
}

// Leaves Type out on purpose: it must go on matching the class of the object being assigned to.
void ChannelConfig::CopyCommon(const ChannelConfig& source) {
  Enabled = source.Enabled;
  Level = source.Level;
  Flags = source.Flags;
  MsgPrefix = source.MsgPrefix;
}

// The assignments that call this still test the source's type before casting, so if the assertion
// lets execution continue, only the common fields are copied.
void ChannelConfig::CheckSameType(const ChannelConfig& source) const { LOGGING_ASSERT(GetType() == source.GetType()); }

// The prefix is lent, not copied: the pointer is good while this object lives and its MsgPrefix is
// unchanged. Size is not filled in here.
void ChannelConfig::FillHead(_log_channel_config& head) const {
  head.Type = Type;
  head.Enabled = Enabled ? 1 : 0;
  head.Level = Level;
  head.Flags = Flags;
  head.MsgPrefix = MsgPrefix.c_str();
}

// Does not take Type, because the object's class was chosen from it before this call. The texts
// are copied, so the record may go away afterwards.
void ChannelConfig::ReadHead(const _log_channel_config& head) {
  Enabled = head.Enabled != 0;
  Level = head.Level;
  Flags = head.Flags;
  MsgPrefix = FromText(head.MsgPrefix);
}

// Alloc supplies an object of the same class, and the assignment then fills it through that
// class's own operator, so derived fields are copied too. The caller owns the result.
ChannelConfig* ChannelConfig::Clone() const {
  ChannelConfig* copy = Alloc();
  *copy = *this;
  return copy;
}

// Picks the class for a type; null means the type is unknown. The types handled here must include
// each one that RecordSize knows, because Create relies on that.
ChannelConfig* ChannelConfig::CreateDefault(std::uint32_t type) {
  switch (type) {
    case CT_NULL:
      return new NullConfig();
    case CT_DEBUGGER:
      return new DebuggerConfig();
    case CT_CONSOLE:
      return new ConsoleConfig();
    case CT_FILE:
      return new FileConfig();
    case CT_CUSTOM:
      return new CustomConfig();
    case CT_LOGSCOPE:
      return new LogScopeConfig();
    case CT_GATE:
      return new GateConfig();
    case CT_FILEFOLDER:
      return new FileFolderConfig();
    case CT_SHAREDFILE:
      return new SharedFileConfig();
    default:
      return nullptr;
  }
}

// Builds an object from a caller's record, or returns null when the record is missing, of unknown
// type or of the wrong size. The caller owns the result, which keeps no pointer to the record's
// texts.
ChannelConfig* ChannelConfig::Create(const _log_channel_config* record) {
  // The size must cover the head before Type can be relied on to choose the expected size.
  if (record == nullptr || record->Size < sizeof(_log_channel_config)) return nullptr;
  const std::uint32_t size = RecordSize(record->Type);
  // The match is exact: a file record must say 48, and one that says 40 or 56 is refused. This is
  // what makes the casts below valid.
  if (size == 0 || record->Size != size) return nullptr;
  ChannelConfig* config = nullptr;
  switch (record->Type) {
    case CT_FILE:
      config = FromRecordOf<FileConfig>(record);
      break;
    case CT_CUSTOM:
      config = FromRecordOf<CustomConfig>(record);
      break;
    case CT_LOGSCOPE:
      config = FromRecordOf<LogScopeConfig>(record);
      break;
    case CT_GATE:
      config = FromRecordOf<GateConfig>(record);
      break;
    case CT_FILEFOLDER:
      config = FromRecordOf<FileFolderConfig>(record);
      break;
    case CT_SHAREDFILE:
      config = FromRecordOf<SharedFileConfig>(record);
      break;
    default:
      // Reached for null, debugger and console, whose records are the head alone. CreateDefault
      // cannot return null here, since RecordSize has already turned unknown types away.
      config = CreateDefault(record->Type);
      config->ReadHead(*record);
      break;
  }
  return config;
}

// ---- file

FileConfig::FileConfig(const char* file, bool append, std::uint32_t maxSize, bool oneDay)
    : Append(append), OneDay(oneDay), MaxSize(maxSize), File(FromText(file)) {}

// The common part goes first, then the fields in the order in which operator<< takes them back.
void FileConfig::operator>>(Serializer& out) const {
  ChannelConfig::operator>>(out);
  out.PutBool(Append);
  out.PutBool(OneDay);
  out.PutDword(MaxSize);
  out.PutString(File);
}

void FileConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  Append = in.GetBool();
  OneDay = in.GetBool();
  MaxSize = in.GetDword();
  File = in.GetString();
}

// When the types differ, the file fields keep their old values.
ChannelConfig& FileConfig::operator=(const ChannelConfig& source) {
  CheckSameType(source);
  CopyCommon(source);
  if (source.GetType() == CT_FILE) {
    const auto& other = As<FileConfig>(source);
    Append = other.Append;
    OneDay = other.OneDay;
    // A number that another thread may read during delivery, so it is stored whole. Texts cannot
    // be replaced that way, which is why BaseBackend has BeforeConfigChange to stop a back end's
    // own threads first.
    StoreLive(MaxSize, other.MaxSize);
    File = other.File;
  }
  return *this;
}

// Returns null when no record can be had. The file name points into this object, so changing or
// destroying the object makes the record unusable.
_log_channel_config* FileConfig::CreateLogConfig() const {
  auto* record = NewRecord<_log_file_channel_config>();
  if (record == nullptr) return nullptr;
  record->Append = Append;
  record->OneDay = OneDay;
  record->MaxSize = MaxSize;
  record->File = File.c_str();
  return &record->Head;
}

// The counterpart of CreateLogConfig, but with copies: any non-zero byte counts as true, and a
// null file name becomes an empty text.
void FileConfig::FromRecord(const _log_file_channel_config& record) {
  ReadHead(record.Head);
  Append = record.Append != 0;
  OneDay = record.OneDay != 0;
  MaxSize = record.MaxSize;
  File = FromText(record.File);
}

// ---- custom

CustomConfig::~CustomConfig() { SetTracer(nullptr); }

// Swaps the tracer and keeps the reference counts even; null just lets go of the current one. A
// tracer whose table has no AddRef or Release is held without counting.
void CustomConfig::SetTracer(_log_tracer_t* tracer) {
  // The new reference is taken before the old one is released. Setting the same tracer again takes
  // a count of 1 to 2 and back to 1; the other order would reach 0 and could destroy it.
  if (tracer != nullptr && tracer->AddRef != nullptr) tracer->AddRef(tracer);
  _log_tracer_t* old = TracerIf;
  TracerIf = tracer;
  if (old != nullptr && old->Release != nullptr) old->Release(old);
}

// Going through SetTracer gives this object a reference of its own, so source and copy can be
// destroyed in either order.
ChannelConfig& CustomConfig::operator=(const ChannelConfig& source) {
  CheckSameType(source);
  CopyCommon(source);
  if (source.GetType() == CT_CUSTOM) SetTracer(As<CustomConfig>(source).TracerIf);
  return *this;
}

_log_channel_config* CustomConfig::CreateLogConfig() const {
  auto* record = NewRecord<_log_custom_channel_config>();
  if (record == nullptr) return nullptr;
  record->TracerIf = TracerIf;  // borrowed: the record lives no longer than this object
  return &record->Head;
}

// The object adds its own reference; the one behind the record stays with the caller.
void CustomConfig::FromRecord(const _log_custom_channel_config& record) {
  ReadHead(record.Head);
  SetTracer(record.TracerIf);
}

// ---- logscope

LogScopeConfig::LogScopeConfig(const char* prefix, std::uint32_t maxSize, std::uint32_t maxFiles,
                               enum Compression compression, bool oneDay)
    : Prefix(FromText(prefix)), MaxSize(maxSize), MaxFiles(maxFiles), Compression(compression), OneDay(oneDay) {}

// Compression is written as a plain 32-bit number, and operator<< reads it back as one.
void LogScopeConfig::operator>>(Serializer& out) const {
  ChannelConfig::operator>>(out);
  out.PutString(Folder);
  out.PutString(Prefix);
  out.PutString(Extension);
  out.PutDword(MaxSize);
  out.PutDword(MaxFiles);
  out.PutDword(Compression);
  out.PutBool(OneDay);
}

void LogScopeConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  Folder = in.GetString();
  Prefix = in.GetString();
  Extension = in.GetString();
  MaxSize = in.GetDword();
  MaxFiles = in.GetDword();
  Compression = in.GetDword();
  OneDay = in.GetBool();
}

// Unlike the file, gate and custom assignments, this one accepts a source of another type without
// asserting. It then takes the common fields and keeps its own folder, prefix, extension and
// limits.
ChannelConfig& LogScopeConfig::operator=(const ChannelConfig& source) {
  CopyCommon(source);
  if (source.GetType() == CT_LOGSCOPE) {
    const auto& other = As<LogScopeConfig>(source);
    Folder = other.Folder;
    Prefix = other.Prefix;
    Extension = other.Extension;
    // Both limits may be read while they change, so each is stored whole.
    StoreLive(MaxSize, other.MaxSize);
    StoreLive(MaxFiles, other.MaxFiles);
    Compression = other.Compression;
    OneDay = other.OneDay;
  }
  return *this;
}

// Folder, prefix and extension are lent from this object, under the same lifetime rule as the file
// record's name.
_log_channel_config* LogScopeConfig::CreateLogConfig() const {
  auto* record = NewRecord<_log_logscope_config>();
  if (record == nullptr) return nullptr;
  record->Folder = Folder.c_str();
  record->Prefix = Prefix.c_str();
  record->Extension = Extension.c_str();
  record->MaxSize = MaxSize;
  record->MaxFiles = MaxFiles;
  record->Compression = Compression;
  record->OneDay = OneDay;
  return &record->Head;
}

void LogScopeConfig::FromRecord(const _log_logscope_config& record) {
  ReadHead(record.Head);
  Folder = FromText(record.Folder);
  Prefix = FromText(record.Prefix);
  Extension = FromText(record.Extension);
  MaxSize = record.MaxSize;
  MaxFiles = record.MaxFiles;
  Compression = record.Compression;
  OneDay = record.OneDay != 0;
}

// ---- gate

GateConfig::GateConfig(std::uint32_t port, const char* host, const char* msgPrefix, bool filter)
    : Server(host != nullptr && *host != '\0' ? host : "127.0.0.1"), Port(port), Filter(filter) {
  // MsgPrefix belongs to the base class, so it cannot stand in the initialiser list above. Null
  // leaves it as the base class set it up.
  if (msgPrefix != nullptr) MsgPrefix = msgPrefix;
}

void GateConfig::operator>>(Serializer& out) const {
  ChannelConfig::operator>>(out);
  out.PutString(Server);
  out.PutDword(Port);
  out.PutBool(Filter);
}

void GateConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  Server = in.GetString();
  Port = in.GetDword();
  Filter = in.GetBool();
}

// The server text is assigned plainly, so no other thread may be reading this object's
// configuration meanwhile.
ChannelConfig& GateConfig::operator=(const ChannelConfig& source) {
  CheckSameType(source);
  CopyCommon(source);
  if (source.GetType() == CT_GATE) {
    const auto& other = As<GateConfig>(source);
    Server = other.Server;
    Port = other.Port;
    Filter = other.Filter;
  }
  return *this;
}

_log_channel_config* GateConfig::CreateLogConfig() const {
  auto* record = NewRecord<_log_gate_channel_config>();
  if (record == nullptr) return nullptr;
  record->Server = Server.c_str();
  record->Port = Port;
  record->Filter = Filter;
  return &record->Head;
}

void GateConfig::FromRecord(const _log_gate_channel_config& record) {
  ReadHead(record.Head);
  Server = FromText(record.Server);
  Port = record.Port;
  Filter = record.Filter != 0;
}

// ---- filefolder

FileFolderConfig::FileFolderConfig(const char* folder, const char* prefix, const char* extension,
                                   std::uint32_t maxFiles, std::uint32_t maxAge, std::uint32_t maxSize,
                                   std::uint32_t scanPeriod, const char* file)
    : MaxSize(maxSize),
      MaxFiles(maxFiles),
      MaxAge(maxAge),
      ScanPeriod(scanPeriod),
      Folder(FromText(folder)),
      File(FromText(file)),
      Prefix(FromText(prefix)),
      Extension(FromText(extension)) {}

// Passes the folder on as a C string, so a folder with a null character inside would be cut there.
FileFolderConfig::FileFolderConfig(const std::string& folder, const char* prefix, const char* extension,
                                   std::uint32_t maxFiles, std::uint32_t maxAge, std::uint32_t maxSize,
                                   std::uint32_t scanPeriod, const char* file)
    : FileFolderConfig(folder.c_str(), prefix, extension, maxFiles, maxAge, maxSize, scanPeriod, file) {}

// The stream has the four numbers first and the four texts after them, which is not the order of
// the constructor's parameters.
void FileFolderConfig::operator>>(Serializer& out) const {
  ChannelConfig::operator>>(out);
  out.PutDword(MaxSize);
  out.PutDword(MaxFiles);
  out.PutDword(MaxAge);
  out.PutDword(ScanPeriod);
  out.PutString(Folder);
  out.PutString(File);
  out.PutString(Prefix);
  out.PutString(Extension);
}

void FileFolderConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  MaxSize = in.GetDword();
  MaxFiles = in.GetDword();
  MaxAge = in.GetDword();
  ScanPeriod = in.GetDword();
  Folder = in.GetString();
  File = in.GetString();
  Prefix = in.GetString();
  Extension = in.GetString();
}

// A source of the same type replaces everything except Type; with another type, the folder fields
// stay as they are.
ChannelConfig& FileFolderConfig::operator=(const ChannelConfig& source) {
  CheckSameType(source);
  CopyCommon(source);
  if (source.GetType() == CT_FILEFOLDER) {
    const auto& other = As<FileFolderConfig>(source);
    StoreLive(MaxSize, other.MaxSize);
    StoreLive(MaxFiles, other.MaxFiles);
    MaxAge = other.MaxAge;
    ScanPeriod = other.ScanPeriod;
    Folder = other.Folder;
    File = other.File;
    Prefix = other.Prefix;
    Extension = other.Extension;
  }
  return *this;
}

// All four texts are lent from this object, so the record must be finished with before the object
// changes.
_log_channel_config* FileFolderConfig::CreateLogConfig() const {
  auto* record = NewRecord<_log_file_folder_channel_config>();
  if (record == nullptr) return nullptr;
  record->MaxSize = MaxSize;
  record->MaxFiles = MaxFiles;
  record->MaxAge = MaxAge;
  record->ScanPeriod = ScanPeriod;
  record->Folder = Folder.c_str();
  record->File = File.c_str();
  record->Prefix = Prefix.c_str();
  record->Extension = Extension.c_str();
  return &record->Head;
}

// Null texts become empty ones, so later code need not tell a missing folder or prefix from an
// empty one.
void FileFolderConfig::FromRecord(const _log_file_folder_channel_config& record) {
  ReadHead(record.Head);
  MaxSize = record.MaxSize;
  MaxFiles = record.MaxFiles;
  MaxAge = record.MaxAge;
  ScanPeriod = record.ScanPeriod;
  Folder = FromText(record.Folder);
  File = FromText(record.File);
  Prefix = FromText(record.Prefix);
  Extension = FromText(record.Extension);
}

// ---- sharedfile

void SharedFileConfig::operator>>(Serializer& out) const {
  ChannelConfig::operator>>(out);
  out.PutDword(MaxSize);
  out.PutDword(Timeout);
  out.PutString(File);
  out.PutBool(OneDay);
}

// OneDay comes last here, after the file name, whereas a file configuration has it near the front;
// the two streams are not interchangeable.
void SharedFileConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  MaxSize = in.GetDword();
  Timeout = in.GetDword();
  File = in.GetString();
  OneDay = in.GetBool();
}

// Only the size limit is stored for concurrent readers; the other fields are ordinary assignments.
ChannelConfig& SharedFileConfig::operator=(const ChannelConfig& source) {
  CheckSameType(source);
  CopyCommon(source);
  if (source.GetType() == CT_SHAREDFILE) {
    const auto& other = As<SharedFileConfig>(source);
    StoreLive(MaxSize, other.MaxSize);
    Timeout = other.Timeout;
    File = other.File;
    OneDay = other.OneDay;
  }
  return *this;
}

_log_channel_config* SharedFileConfig::CreateLogConfig() const {
  auto* record = NewRecord<_log_shared_file_channel_config>();
  if (record == nullptr) return nullptr;
  record->MaxSize = MaxSize;
  record->Timeout = Timeout;
  record->File = File.c_str();
  record->OneDay = OneDay;
  return &record->Head;
}

// Copies the file name, so unlike the record made by CreateLogConfig, the object does not depend
// on the other side's lifetime.
void SharedFileConfig::FromRecord(const _log_shared_file_channel_config& record) {
  ReadHead(record.Head);
  MaxSize = record.MaxSize;
  Timeout = record.Timeout;
  File = FromText(record.File);
  OneDay = record.OneDay != 0;
}

// ---- owner channel

OwnerChannel::OwnerChannel(std::string name, std::uint32_t word, const ChannelConfig* config)
    : Name(std::move(name)), Word(word), Config(config != nullptr ? config->Clone() : nullptr) {}

// Clones the configuration, because each OwnerChannel deletes its own; a shared pointer value
// would be deleted twice.
OwnerChannel::OwnerChannel(const OwnerChannel& other)
    : Name(other.Name), Word(other.Word), Config(other.Config != nullptr ? other.Config->Clone() : nullptr) {}

OwnerChannel& OwnerChannel::operator=(const OwnerChannel& other) {
  if (this != &other) {
    Name = other.Name;
    Word = other.Word;
    // The clone is made before Attach deletes the old configuration, so a failing allocation
    // leaves that one in place.
    Attach(other.Config != nullptr ? other.Config->Clone() : nullptr);
  }
  return *this;
}

// Config may be null, which delete accepts.
OwnerChannel::~OwnerChannel() { delete Config; }

// Takes ownership of config and deletes the one held before; null just drops it.
void OwnerChannel::Attach(ChannelConfig* config) {
  // Without this test, attaching the configuration already held would delete it and then keep the
  // dangling pointer.
  if (config == Config) return;
  delete Config;
  Config = config;
}

// ---- streams and text forms

void StoreToStream(Serializer& out, const ChannelConfig& config) {
  // The type goes out twice: here, so that the reader can choose a class before reading the
  // fields, and again as the first of the common fields.
  out.PutDword(config.GetType());
  config >> out;
}

// Returns a new object that the caller owns, or null for an unknown type, in which case only the
// type word has been consumed.
ChannelConfig* RestoreFromStream(Deserializer& in) {
  const std::uint32_t type = in.GetDword();
  ChannelConfig* config = ChannelConfig::CreateDefault(type);
  if (config == nullptr) return nullptr;
  // Reading may throw part way through; the half-filled object is freed and the same exception
  // passed on.
  try {
    *config << in;
  } catch (...) {
    delete config;
    throw;
  }
  if (config->GetType() != type) {
    // The inner type word disagrees with the outer one: the object's class would not match
    // its type, and every later copy of it would assert. Such a stream is not ours.
    const std::uint64_t at = in.Offset();
    delete config;
    // What is thrown is the offset itself, so a handler for this case has to catch a std::uint64_t
    // or everything.
    throw at;
  }
  return config;
}

// An unknown type gives an empty text, not an error.
std::string GetTypeString(std::uint32_t type) {
  switch (type) {
    case CT_NULL:
      return "null";
    case CT_DEBUGGER:
      return "debugger";
    case CT_CONSOLE:
      return "console";
    case CT_FILE:
      return "file";
    case CT_CUSTOM:
      return "custom";
    case CT_LOGSCOPE:
      return "logscope";
    case CT_GATE:
      return "gate";
    case CT_FILEFOLDER:
      return "filefolder";
    case CT_SHAREDFILE:
      return "sharedfile";
    default:
      return std::string();
  }
}

// Names levels 1 to 6; any other number gives an empty text. In lower case, each of these names is
// also accepted by StringToLevel.
std::string GetLevelString(std::uint32_t level) {
  switch (level) {
    case 1:
      return "DEBUG_TRACE";
    case 2:
      return "INFORMATION";
    case 3:
      return "WARNING";
    case 4:
      return "ERROR_TRACE";
    case 5:
      return "CRITICAL_ERROR";
    case 6:
      return "BLOCKED";
    default:
      return std::string();
  }
}

// Accepts long and short words in any case, so "WARN" and "Warning" both give 3. Digits are not
// accepted, and on failure level keeps its value.
bool StringToLevel(const char* text, std::uint32_t& level) {
  static const struct {
    const char* word;
    std::uint32_t level;
  } kWords[] = {{"debug_trace", 1}, {"debug", 1}, {"information", 2},    {"info", 2},     {"warning", 3}, {"warn", 3},
                {"error_trace", 4}, {"error", 4}, {"critical_error", 5}, {"critical", 5}, {"blocked", 6}};
  const std::string word = Lower(text);
  for (const auto& entry : kWords) {
    if (word == entry.word) {
      level = entry.level;
      return true;
    }
  }
  return false;
}

namespace {

// Used for writing flags as text, with one name per bit.
struct FlagName {
  std::uint32_t bit;
  const char* name;
};

// The order of the text form.
constexpr FlagName kFlagNames[] = {
    {OF_TIMESTAMP, "OF_TIMESTAMP"},
    {OF_TZD, "OF_TZD"},
    {OF_PNAME, "OF_PNAME"},
    {OF_PID, "OF_PID"},
    {OF_TID, "OF_TID"},
    {OF_SIGNATURE, "OF_SIGNATURE"},
    {OF_DUMPERROR, "OF_DUMPERROR"},
    {OF_DUMPLINE, "OF_DUMPLINE"},
    {OF_DUMPFUNCTION, "OF_DUMPFUNCTION"},
    {OF_NOLF, "OF_NOLF"},
    {OF_HIGHLIGHT, "OF_HIGHLIGHT"},
    {OF_DEBUG, "OF_DEBUG"},
    {OF_NOSTDERR, "OF_NOSTDERR"},
    {OF_NATIVE_EOL, "OF_NATIVE_EOL"},
};

// Used for reading flags, where several words may stand for one bit.
struct FlagWord {
  const char* word;
  std::uint32_t bit;
};

// The words must be in lower case, because AppendFlag lowers its input before comparing.
constexpr FlagWord kFlagWords[] = {
    {"of_eol", OF_NATIVE_EOL},
    {"eol", OF_NATIVE_EOL},
    {"of_debug", OF_DEBUG},
    {"debug", OF_DEBUG},
    {"of_timestamp", OF_TIMESTAMP},
    {"timestamp", OF_TIMESTAMP},
    {"of_tid", OF_TID},
    {"tid", OF_TID},
    {"of_signature", OF_SIGNATURE},
    {"signature", OF_SIGNATURE},
    {"sign", OF_SIGNATURE},
    {"of_dumperror", OF_DUMPERROR},
    {"dumperror", OF_DUMPERROR},
    {"of_nolf", OF_NOLF},
    {"nolf", OF_NOLF},
    {"of_dumpline", OF_DUMPLINE},
    {"dumpline", OF_DUMPLINE},
    {"of_dumpfunction", OF_DUMPFUNCTION},
    {"dumpfunction", OF_DUMPFUNCTION},
    {"of_highlight", OF_HIGHLIGHT},
    {"highlight", OF_HIGHLIGHT},
    {"of_pid", OF_PID},
    {"pid", OF_PID},
    {"of_pname", OF_PNAME},
    {"pname", OF_PNAME},
    {"of_tzd", OF_TZD},
    {"tzd", OF_TZD},
    {"of_nostderr", OF_NOSTDERR},
    {"nostderr", OF_NOSTDERR},
};

// Knows lower-case hexadecimal digits only, which suffices after Lower; -1 marks any other
// character.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string GetFlagsString(std::uint32_t flags) {
  std::string out;
  for (const auto& entry : kFlagNames) {
    if ((flags & entry.bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += entry.name;
  }
  return out.empty() ? std::string("<none>") : out;
}

// Adds one flag word or number to flags and never clears a bit. On false, flags is unchanged.
// Null, empty text and a bare "0x" count as 0: they succeed and add nothing.
bool AppendFlag(const char* text, std::uint32_t& flags) {
  const std::string word = Lower(text);
  for (const auto& entry : kFlagWords) {
    if (word == entry.word) {
      flags |= entry.bit;
      return true;
    }
  }
  std::size_t begin = 0;
  std::size_t end = word.size();
  unsigned base = 10;
  // Hexadecimal is marked by a leading 0x or a trailing h, but not both. For "12h" the loop covers
  // "12" in base 16: 1 * 16 + 2 = 18.
  if (word.size() >= 2 && word[0] == '0' && word[1] == 'x') {
    base = 16;
    begin = 2;
  } else if (!word.empty() && word.back() == 'h') {
    base = 16;
    end = word.size() - 1;
  }
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const int digit = DigitValue(word[i]);
    // The test against base refuses "1f" without a marker, since f is 15 and the base is 10.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    // Only the low 32 bits can carry a flag; keep the value bounded without failing.
    value = ((value * base) + static_cast<unsigned>(digit)) & 0xFFFFFFFFFFull;
  }
  // Higher digits fall away first, so 0x100000001 counts as 1; the mask then drops bits that are
  // not output flags.
  flags |= static_cast<std::uint32_t>(value) & kOutputFlagMask;
  return true;
}

// Has no failure result: null, empty and unknown words all give NONE.
enum LogScopeConfig::Compression ParseCompression(const char* text) {
  const std::string word = Lower(text);
  if (word == "1" || word == "yes" || word == "true") return LogScopeConfig::GZIP;
  if (word == "old") return LogScopeConfig::OLD;
  return LogScopeConfig::NONE;
}

}  // namespace Logging
