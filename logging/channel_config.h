#pragma once

// A channel's configuration in its class form, one subclass per channel type, with the
// conversions to and from the flat records and the tagged serial form, and the text forms of
// types, levels, flags and compression.

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/channel_records.h"
#include "logging/serializer.h"

namespace Logging {

// A size, count or age limit with every bit set: no limit.
inline constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

// The fields that change in place while other threads read them without the channel table's
// lock (levels, the enabled flag, limits set through properties) are read and written whole,
// through these two alone.
template <class T>
T LoadLive(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
void StoreLive(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Byte size of the flat record of a type, 0 for a type without a record.
std::uint32_t RecordSize(std::uint32_t type);

class ChannelConfig {
 public:
  virtual ~ChannelConfig() = default;
  virtual void operator>>(Serializer& out) const;
  virtual void operator<<(Deserializer& in);
  virtual void RestoreCommon(Deserializer& in);
  // Copies every common field but Type and the settings of the type; the source must be of
  // the same type.
  virtual ChannelConfig& operator=(const ChannelConfig& source) = 0;
  virtual _log_channel_config* CreateLogConfig() const = 0;
  virtual ChannelConfig* Alloc() const = 0;

  std::uint32_t GetType() const { return Type; }
  // A copy: Alloc of this followed by assignment.
  ChannelConfig* Clone() const;

  // Null for a record that is null, shorter than the head, of no known type or of the wrong
  // size for its type.
  static ChannelConfig* Create(const _log_channel_config* record);
  // Makes the default object of a type; null for a type without one.
  static ChannelConfig* CreateDefault(std::uint32_t type);

  std::uint32_t Type;
  bool Enabled = true;
  std::uint32_t Level = 2;
  std::uint32_t Flags = kDefaultFlags;
  std::string MsgPrefix;

 protected:
  ChannelConfig(std::uint32_t type, std::uint32_t flags) : Type(type), Flags(flags) {}
  ChannelConfig(const ChannelConfig&) = default;
  void CopyCommon(const ChannelConfig& source);
  void CheckSameType(const ChannelConfig& source) const;
  void FillHead(_log_channel_config& head) const;
  void ReadHead(const _log_channel_config& head);
  template <class Record>
  Record* NewRecord() const;
};

// Binds a configuration class to its record and type; supplies Alloc, and the plain
// assignment and record of the types that add nothing to the head.
template <class Self, class Record, std::uint32_t TypeValue, std::uint32_t DefaultFlagsValue = kDefaultFlags>
class BaseConfig : public ChannelConfig {
 public:
  using RecordType = Record;
  static constexpr std::uint32_t kType = TypeValue;

  BaseConfig() : ChannelConfig(TypeValue, DefaultFlagsValue) {}
  ChannelConfig* Alloc() const override { return new Self(); }
  ChannelConfig& operator=(const ChannelConfig& source) override {
    CheckSameType(source);
    CopyCommon(source);
    return *this;
  }
  _log_channel_config* CreateLogConfig() const override;
};

class NullConfig : public BaseConfig<NullConfig, _log_null_channel_config, CT_NULL> {
 public:
  using BaseConfig::operator=;
};
class DebuggerConfig : public BaseConfig<DebuggerConfig, _log_debugger_channel_config, CT_DEBUGGER> {
 public:
  using BaseConfig::operator=;
};
class ConsoleConfig : public BaseConfig<ConsoleConfig, _log_console_channel_config, CT_CONSOLE, kDefaultConsoleFlags> {
 public:
  // Assignment across types is tolerated here without an assertion.
  ChannelConfig& operator=(const ChannelConfig& source) override {
    CopyCommon(source);
    return *this;
  }
};

class FileConfig : public BaseConfig<FileConfig, _log_file_channel_config, CT_FILE> {
 public:
  FileConfig() = default;
  FileConfig(const char* file, bool append, std::uint32_t maxSize, bool oneDay);
  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  ChannelConfig& operator=(const ChannelConfig& source) override;
  _log_channel_config* CreateLogConfig() const override;
  void FromRecord(const _log_file_channel_config& record);

  bool Append = true;
  bool OneDay = false;
  std::uint32_t MaxSize = 1048576;
  std::string File;
};

class CustomConfig : public BaseConfig<CustomConfig, _log_custom_channel_config, CT_CUSTOM> {
 public:
  CustomConfig() = default;
  ~CustomConfig() override;
  CustomConfig(const CustomConfig&) = delete;
  ChannelConfig& operator=(const ChannelConfig& source) override;
  _log_channel_config* CreateLogConfig() const override;
  void FromRecord(const _log_custom_channel_config& record);
  // Takes a reference on the tracer and releases the one held before.
  void SetTracer(_log_tracer_t* tracer);

  _log_tracer_t* TracerIf = nullptr;
};

class LogScopeConfig : public BaseConfig<LogScopeConfig, _log_logscope_config, CT_LOGSCOPE> {
 public:
  enum Compression : std::uint32_t { NONE = 0, GZIP = 1, OLD = 2 };
  LogScopeConfig() = default;
  LogScopeConfig(const char* prefix, std::uint32_t maxSize, std::uint32_t maxFiles, Compression compression,
                 bool oneDay);
  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  ChannelConfig& operator=(const ChannelConfig& source) override;
  _log_channel_config* CreateLogConfig() const override;
  void FromRecord(const _log_logscope_config& record);

  std::string Folder;
  std::string Prefix;
  std::string Extension = "log";
  std::uint32_t MaxSize = 1048576;
  std::uint32_t MaxFiles = 10;
  std::uint32_t Compression = GZIP;
  bool OneDay = false;
};

class GateConfig : public BaseConfig<GateConfig, _log_gate_channel_config, CT_GATE> {
 public:
  GateConfig() = default;
  GateConfig(std::uint32_t port, const char* host, const char* msgPrefix, bool filter);
  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  ChannelConfig& operator=(const ChannelConfig& source) override;
  _log_channel_config* CreateLogConfig() const override;
  void FromRecord(const _log_gate_channel_config& record);

  std::string Server;
  std::uint32_t Port = 0;
  bool Filter = true;
};

class FileFolderConfig : public BaseConfig<FileFolderConfig, _log_file_folder_channel_config, CT_FILEFOLDER> {
 public:
  FileFolderConfig() = default;
  FileFolderConfig(const char* folder, const char* prefix, const char* extension, std::uint32_t maxFiles,
                   std::uint32_t maxAge, std::uint32_t maxSize, std::uint32_t scanPeriod, const char* file);
  FileFolderConfig(const std::string& folder, const char* prefix, const char* extension, std::uint32_t maxFiles,
                   std::uint32_t maxAge, std::uint32_t maxSize, std::uint32_t scanPeriod, const char* file);
  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  ChannelConfig& operator=(const ChannelConfig& source) override;
  _log_channel_config* CreateLogConfig() const override;
  void FromRecord(const _log_file_folder_channel_config& record);

  std::uint32_t MaxSize = kUnlimited;
  std::uint32_t MaxFiles = kUnlimited;
  std::uint32_t MaxAge = 168;          // hours
  std::uint32_t ScanPeriod = 1800000;  // milliseconds
  std::string Folder;
  std::string File;
  std::string Prefix;
  std::string Extension;
};

class SharedFileConfig
    : public BaseConfig<SharedFileConfig, _log_shared_file_channel_config, CT_SHAREDFILE, kDefaultSharedFileFlags> {
 public:
  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  ChannelConfig& operator=(const ChannelConfig& source) override;
  _log_channel_config* CreateLogConfig() const override;
  void FromRecord(const _log_shared_file_channel_config& record);

  std::uint32_t MaxSize = 33554432;
  std::uint32_t Timeout = 3000;  // milliseconds
  std::string File;
  bool OneDay = false;
};

// A channel name and attribute word with its own copy of a configuration.
class OwnerChannel {
 public:
  OwnerChannel(std::string name, std::uint32_t word, const ChannelConfig* config);
  OwnerChannel(const OwnerChannel& other);
  OwnerChannel& operator=(const OwnerChannel& other);
  ~OwnerChannel();
  void Attach(ChannelConfig* config);

  std::string Name;
  std::uint32_t Word;
  ChannelConfig* Config;
};

template <class Record>
Record* ChannelConfig::NewRecord() const {
  auto* record = static_cast<Record*>(Logging_Malloc(sizeof(Record)));
  if (record != nullptr) {
    *record = Record{};
    record->Head.Size = sizeof(Record);
    FillHead(record->Head);
  }
  return record;
}

template <class Self, class Record, std::uint32_t TypeValue, std::uint32_t DefaultFlagsValue>
_log_channel_config* BaseConfig<Self, Record, TypeValue, DefaultFlagsValue>::CreateLogConfig() const {
  Record* record = NewRecord<Record>();
  return record != nullptr ? &record->Head : nullptr;
}

void StoreToStream(Serializer& out, const ChannelConfig& config);
// Null for a type without a configuration (the rest of the stream stays unread); a failed read
// deletes the half-built object and lets the offset thrown pass on.
ChannelConfig* RestoreFromStream(Deserializer& in);

std::string GetTypeString(std::uint32_t type);
std::string GetLevelString(std::uint32_t level);
bool StringToLevel(const char* text, std::uint32_t& level);
std::string GetFlagsString(std::uint32_t flags);
bool AppendFlag(const char* text, std::uint32_t& flags);
enum LogScopeConfig::Compression ParseCompression(const char* text);

}  // namespace Logging
