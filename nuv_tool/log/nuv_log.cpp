#include "nuv_tool/log/nuv_log.h"

#include <time.h>

#include <cstdio>
#include <iomanip>
#include <memory>
#include <sstream>

#include "core/common/error_text.h"
#include "core/file/file_utils.h"
#include "core/file/unix/posix_dir.h"
#include "logging/channel_records.h"
#include "logging/logging.h"
#include "logging/program/initialize.h"
#include "nuv_tool/log/nuv_line.h"
#include "platform/common/product_paths.h"

Common::String NuvLog::s_LogDirectory = Common::ToString(".");
std::string NuvLog::s_LogTimestamp;
int NuvLog::s_LogCookie = 0;
bool NuvLog::s_Initialized = false;
bool NuvLog::s_VerboseMode = false;
const std::set<unsigned> NuvLog::SuppressedModules;

namespace {

constexpr std::uint32_t kMaxFileSize = 1048576;

void ReportInitFailure(const std::string& message) {
  std::fprintf(stderr, "[NUV LOG] %s\n", message.c_str());
  std::fflush(stderr);
}

void ReportEnsureFailure(const std::string& message) {
  std::fprintf(stderr, "[NUV LOG][EnsureDirectory] %s\n", message.c_str());
  std::fflush(stderr);
}

std::string ErrorText(const Common::Error& error) { return Common::ToStdString(Common::FormatErrorMessage(error)); }

std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

void NuvEventFuncCallback(Common::EventLevel level, unsigned module, unsigned code, const unsigned short* text) {
  NuvLog::NuvEventHandler::HandleEvent(level, module, code, text, nullptr, 0);
}

struct Channel {
  const char* name;
  const char* stem;
  int level;
  bool verboseOnly;
};

// In the order they are made; the trace channel of the cloud clients keeps its short file name.
constexpr Channel kChannels[] = {
    {"nuv-console", "nuv_console_", Common::EventLevelInformation, false},
    {"nuv-event", "nuv_event_", Common::EventLevelInformation, false},
    {"nuv-detail", "nuv_detail_", Common::EventLevelDebug, false},
    {"nuv-subsystem", "nuv_subsystem_", Common::EventLevelDebug, true},
    {"hx-rpc-client", "nuv_rpc_", Common::EventLevelDebug, false},
    {"pylon", "nuv_pylon_", Common::EventLevelDebug, false},
};

}  // namespace

bool NuvLog::EnsureDirectory(const std::string& folder) {
  if (folder.empty()) {
    ReportEnsureFailure("Path is empty");
    return false;
  }
  std::unique_ptr<rio_dir> files(OpenOSFiles());
  if (!files) {
    ReportEnsureFailure("OpenOSFiles() returned null");
    return false;
  }
  const Common::String wide = Common::ToString(folder);
  std::unique_ptr<rio_dir> dir(files->OpenDir(wide.c_str()));
  if (!dir) {
    ReportEnsureFailure("OpenDir failed for '" + folder + "': " + ErrorText(files->GetError()));
    const unsigned short* last = wide.c_str();
    std::unique_ptr<rio_dir> parent(files->OpenDirOfFile(last));
    if (!parent) {
      ReportEnsureFailure("OpenDirOfFile failed for '" + folder + "': " + ErrorText(files->GetError()));
      return false;
    }
    parent->CreateDir(last, nullptr);
    if (parent->HasError()) {
      ReportEnsureFailure("CreateDir failed for '" + folder + "': " + ErrorText(parent->GetError()));
      return false;
    }
    dir.reset(files->OpenDir(wide.c_str()));
    if (!dir) {
      ReportEnsureFailure("Re-open after CreateDir failed for '" + folder + "': " + ErrorText(files->GetError()));
      return false;
    }
  }
  const Common::Error created = CreateDirRecursive(dir.get(), nullptr);
  if (!created.IsSuccess()) {
    ReportEnsureFailure("CreateDirRecursive failed for '" + folder + "': " + ErrorText(created));
    return false;
  }
  const unsigned short* full = dir->FullPath();
  if (full != nullptr && full[0] != 0) {
    const Common::String normal = Ostro::NormalizePath(Common::String(full));
    if (!normal.empty()) s_LogDirectory = normal;
  }
  return true;
}

bool NuvLog::Initialize(bool verbose, const std::string& folder, LogDirMode mode) {
  if (s_Initialized) return true;
  s_VerboseMode = verbose;

  Common::String candidate;
  if (mode == GivenFolder) {
    candidate = Ostro::RemoveQuotes(Common::ToString(folder));
  } else if (mode == ProductLogsFolder) {
    candidate = Ostro::GetProductLogsPath(Common::ToString("nuv_tool"));
  } else {
    candidate = Common::ToString(".");
  }
  const Common::String normal = Ostro::NormalizePath(candidate);
  s_LogDirectory = normal.empty() ? candidate : normal;

  if (!EnsureDirectory(LogDirectoryUtf8())) {
    ReportInitFailure("Failed to ensure log directory: " + LogDirectoryUtf8());
    return false;
  }

  {
    const Logging::InitConfig config(s_LogDirectory.c_str(), false, false, Logging::InitConfig::XML_NONE);
    const int cookie = Logging_InitializeEx(&config, nullptr);
    if (cookie == 0) {
      ReportInitFailure("Logging_InitializeEx returned 0 for directory: " + LogDirectoryUtf8());
      return false;
    }
    s_LogCookie = cookie;
  }
  Logging_ReadConfiguration();

  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  s_LogTimestamp = stamp;

  bool allConfigured = true;
  for (const Channel& channel : kChannels) {
    if (channel.verboseOnly && !verbose) continue;
    if (!ConfigureFileChannel(channel.name, std::string(channel.stem) + s_LogTimestamp + ".log", channel.level)) {
      allConfigured = false;
    }
  }
  if (!allConfigured) {
    ReportInitFailure("Failed to configure NUV log channels in directory: " + LogDirectoryUtf8());
    return false;
  }

  Common::DisableDefaultEventFunc(true);
  Common::SetTraceLevel(verbose ? Common::EventLevelDebug : Common::EventLevelInformation);
  Common::AddEventFunc(NuvEventFuncCallback, nullptr, nullptr);
  s_Initialized = true;

  NUV_EVENT(Information, "NUV Logging initialized");
  NUV_EVENT(Information, "  Log directory: " << LogDirectoryUtf8());
  NUV_EVENT(Information, "  Verbose mode: " << (verbose ? "ON" : "OFF"));
  NUV_EVENT(Information, "  Trace level: " << (verbose ? "DEBUG_TRACE" : "INFORMATION"));
  NUV_EVENT(Information, "  Default Common::Event output: DISABLED");
  NUV_EVENT(Information, "  Custom event handler: REGISTERED");
  return true;
}

bool NuvLog::ConfigureFileChannel(const char* channel, const std::string& fileName, int level) {
  const std::string path = Common::ToStdString(Ostro::BuildPath(s_LogDirectory, Common::ToString(fileName)));
  _log_file_channel_config record{};
  record.Head = _log_channel_config{
      sizeof record, Logging::CT_FILE, 1, static_cast<std::uint32_t>(level), Logging::kDefaultFlags, ""};
  record.Append = 1;
  record.OneDay = 0;
  record.MaxSize = kMaxFileSize;
  record.File = path.c_str();
  return Logging_TuneChannel(channel, &record.Head) == LOGGING_RC_NOERROR;
}

void NuvLog::Shutdown() {
  if (!s_Initialized) return;
  NUV_EVENT(Information, "NUV Logging shutdown");
  if (s_LogCookie != 0) {
    (void)Logging_Deinitialize(s_LogCookie);  // nothing is left to report a failure to
    s_LogCookie = 0;
  }
  s_Initialized = false;
}

bool NuvLog::FinalizeReport(const std::string&) {
  NUV_EVENT(Information, "Finalizing report (archive creation not yet implemented)");
  return true;
}

std::string NuvLog::GetLogTimestamp() { return s_LogTimestamp; }

std::string NuvLog::LogDirectoryUtf8() { return Common::ToStdString(s_LogDirectory); }

i_dir* NuvLog::GetLogDirectory() {
  if (!s_Initialized) return nullptr;
  if (s_LogDirectory.empty()) {
    NUV_DETAIL(Debug, "GetLogDirectory: directory path is empty");
    return nullptr;
  }
  NUV_DETAIL(Debug, "GetLogDirectory: opening " << LogDirectoryUtf8());
  std::unique_ptr<rio_dir> files(OpenOSFiles());
  if (!files) {
    NUV_EVENT(Error, "GetLogDirectory: failed to open OS files");
    return nullptr;
  }
  i_dir* dir = files->OpenDir(s_LogDirectory.c_str());
  if (dir == nullptr) {
    const Common::Error error = files->GetError();
    NUV_EVENT(Error, "GetLogDirectory: failed to open directory (error: 0x" << Hex(error.Code()) << ")");
    return nullptr;
  }
  NUV_DETAIL(Debug, "GetLogDirectory: successfully opened");
  return dir;
}

void NuvLog::NuvEventHandler::HandleEvent(Common::EventLevel level, unsigned module, unsigned code,
                                          const unsigned short* text, const EventField*, int) {
  if (!s_VerboseMode && SuppressedModules.count(module) != 0) return;
  const std::string line = text != nullptr ? Common::ToStdString(text) : std::string();
  switch (level) {
    case Common::EventLevelDebug:
      if (s_VerboseMode) {
        NUV_LOG("nuv-subsystem", Common::EventLevelDebug,
                "[Module:0x" << Hex(module) << " Code:0x" << Hex(code) << "] " << line);
      }
      break;
    case Common::EventLevelInformation:
      NUV_EVENT(Information, "[Module:0x" << Hex(module) << "] " << line);
      break;
    case Common::EventLevelWarning:
      NUV_EVENT(Information, "[WARNING Module:0x" << Hex(module) << " Code:0x" << Hex(code) << "] " << line);
      break;
    case Common::EventLevelError:
    case Common::EventLevelCriticalError:
      NUV_EVENT(Error, "[ERROR Module:0x" << Hex(module) << " Code:0x" << Hex(code) << "] " << line);
      break;
  }
}
