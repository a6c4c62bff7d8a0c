/*
 * Points the root logger at standard output and, when a path is given, at a rotating file as well.
 * Standard output is installed on every way out, so a failed set-up still leaves a logger that
 * works.
 */
#include "sentrel/cmd/sentrel/log_init.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "sentrel/internal/log/log.h"
#include "sentrel/internal/log/rotate.h"

namespace sentrel::log {

namespace {
// Keeps the log file open for the life of the process.
std::shared_ptr<RotatingFile>& LogFile() {
  static std::shared_ptr<RotatingFile> f;
  return f;
}
}  // namespace

Err InitLog(const std::string& path, const cfg::LogRetention& retention, bool verbose) {
  Level threshold = verbose ? Level::Debug : Level::Info;
  auto stdoutOut = NewStdoutOutput();
  if (path.empty()) {
    SetOutputs({stdoutOut}, threshold);
    return {};
  }
  auto slash = path.rfind('/');
  // "monitoring.log" gives ".", "/a.log" gives "/", and "/var/log/a.log" gives "/var/log".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  // Only ENOENT ends the set-up here; another stat failure goes on to the file output.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    Err e = Err::New("stat " + dir + ": no such file or directory");
    // The outputs come first, so that the error logged next reaches standard output.
    SetOutputs({stdoutOut}, threshold);
    Root().Error("Specified log path does not exist", {{"path", path}});
    return e;
  }
  RotateOptions ro;
  ro.filename = path;
  ro.maxSizeMB = retention.MaxSize;
  ro.maxBackups = retention.OldCount;
  ro.maxAgeDays = retention.DaysCount;
  ro.compress = true;
  auto file = std::make_shared<RotatingFile>(std::move(ro));
  LogFile() = file;
  // A failed file write is dropped: standard output still has the line.
  auto fileOut = NewLineOutput([file](std::string_view l) { (void)file->Write(l); }, true);
  SetOutputs({stdoutOut, fileOut}, threshold);
  return {};
}

}  // namespace sentrel::log
