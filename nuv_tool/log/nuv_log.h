#pragma once

#include <set>
#include <string>

#include "core/common/events.h"
#include "core/common/string.h"
#include "core/file/dir.h"

// The tool's logging: one timestamped file per channel in the log folder, the core library's
// events routed into "nuv-event", and the folder and timestamp handed to the report archive.
// Everything is static: one set-up per process, started and stopped on the main thread.
class NuvLog {
 public:
  enum LogDirMode { CurrentFolder = 0, ProductLogsFolder = 1, GivenFolder = 2 };

  // True when logging is up; a second call after success changes nothing. Failures are
  // reported on standard error with the prefix "[NUV LOG]".
  [[nodiscard]] static bool Initialize(bool verbose, const std::string& folder, LogDirMode mode);
  // A file channel "<log folder>/<fileName>" at the level; true when the library accepted it.
  [[nodiscard]] static bool ConfigureFileChannel(const char* channel, const std::string& fileName, int level);
  static void Shutdown();
  // The archive itself is made by the savereport command; this only marks the end of the run.
  static bool FinalizeReport(const std::string& folder);

  // "%Y%m%d_%H%M%S" of the run; empty before Initialize.
  static std::string GetLogTimestamp();
  // A new object on the log folder, owned by the caller; null before Initialize or on failure.
  static i_dir* GetLogDirectory();
  // The log folder in UTF-8: "." until Initialize resolved it.
  static std::string LogDirectoryUtf8();
  static bool IsInitialized() { return s_Initialized; }

  class NuvEventHandler {
   public:
    // The fields are not shown.
    static void HandleEvent(Common::EventLevel level, unsigned module, unsigned code, const unsigned short* text,
                            const EventField* fields, int fieldCount);
  };

  // Events of these modules are dropped unless verbose; empty in this tool.
  static const std::set<unsigned> SuppressedModules;

 private:
  static bool EnsureDirectory(const std::string& folder);

  static Common::String s_LogDirectory;
  static std::string s_LogTimestamp;
  static int s_LogCookie;
  static bool s_Initialized;
  static bool s_VerboseMode;
};
