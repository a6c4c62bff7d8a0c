// The report a support engineer asks for after a diagnostic run: every log file of the tool's log
// folder and the transcript of the interactive session, in one ZIP file.
#pragma once

#include <functional>
#include <string>

#include "core/file/dir.h"

namespace ReplUi::Repl {
class Engine;
}

namespace NuvReport {

// What the report takes from the tool's logging set-up: a new object on the log folder (owned by
// the caller, null when the folder cannot be opened) and the run's log timestamp
// ("%Y%m%d_%H%M%S", empty before logging started).
struct LogSource {
  std::function<i_dir*()> openLogDirectory;
  std::function<std::string()> logTimestamp;
};

class ReportArchive {
 public:
  // The engine is the source of the transcript and must outlive this object.
  ReportArchive(const ReplUi::Repl::Engine& engine, LogSource logs);

  // The user's desktop folder in UTF-8 (the one the user's folder settings name, else
  // ~/Desktop); the home folder when that folder does not exist; "." when neither is known.
  static std::string GetDefaultOutputDir();

  // Writes "nuv_report_<timestamp>_<guid>.zip" into the folder. False after every failure has
  // been shown or logged; throws nothing.
  [[nodiscard]] bool CreateReportZip(const std::string& outputFolder) const;

  // "<folder><separator><name>": trailing '/' and '\' removed, '\' as separator when the rest holds
  // one.
  static std::string JoinOutputPath(const std::string& folder, const std::string& name);

 private:
  bool Write(const std::string& outputFolder) const;

  const ReplUi::Repl::Engine& engine_;
  LogSource logs_;
};

}  // namespace NuvReport
