#pragma once

// What a program compiles into itself to start the logging library and route the core
// library's trace events into it. Everything here goes through the flat interface only.

#include <cstdint>

#include "core/common/error.h"
#include "core/common/events.h"
#include "logging/logging.h"

namespace Logging {

extern const char* const DefaultConsoleChannelID;  // "cout"

class InitConfigBase : public _log_init_config_t {
 public:
  enum XmlConfigType : std::uint32_t { XML_NONE = 0, XML_EXE_NAME = 1, XML_ALL = 2, XML_FILE = 3 };
};

// The start-up record owning its three texts.
class InitConfig : public InitConfigBase {
 public:
  InitConfig(const unsigned short* logFolder, bool controlPipe, bool listener, XmlConfigType xml);
  ~InitConfig();
  InitConfig(const InitConfig&) = delete;
  InitConfig& operator=(const InitConfig&) = delete;
};

// Forwards the core library's trace events to the library's tracer. Only the first object of
// the process registers itself with the core library.
class Bind : public Common::TraceLogic {
 public:
  Bind();
  ~Bind() override;

  void Trace(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) override;
  void Trace(const char* channel, Common::EventLevel level, unsigned int module, unsigned int code,
             const unsigned short* text) override;
  void TraceWithFields(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
                       const EventField* fields, int count) override;
  void TraceWithFields(const char* channel, Common::EventLevel level, unsigned int module, unsigned int code,
                       const unsigned short* text, const EventField* fields, int count) override;
  void TraceError(Common::EventLevel level, const Common::Error& error) override;
  void TraceError(const char* channel, Common::EventLevel level, const Common::Error& error) override;
  bool SupportsLevelFiltering() override { return true; }
  bool IsRegistered() const { return registered_; }

 protected:
  bool registered_ = false;
};

class Initialize : public Bind {
 public:
  Initialize(const InitConfig& config, const char* mainChannel, const char* consoleChannel);
  ~Initialize() override;
  int Cookie() const { return cookie_; }

 private:
  static void ConfigureChannels(const char* mainChannel, const char* consoleChannel);
  int cookie_ = 0;
};

struct ErrorFormatter {
  static void FormatCommonError(const char* channel, int level, const _log_error_t* error, char** text, bool textOnly,
                                std::uint16_t* module, std::uint16_t* code);
};

struct FieldFormatter {
  static void FormatField(const unsigned short* message, const _log_event_field* fields, int count, char** text);
  static Common::String ConvertToString(const EventVariant& value);
};

}  // namespace Logging
