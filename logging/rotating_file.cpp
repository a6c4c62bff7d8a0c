/*
 * Works out the names of a live log file and its backup, decides when to rotate, and performs the
 * move. Paths are not stored: GetPathName expands the configured name on each call, and both the
 * property lookup and MoveToBackup go through it. RotationDue only answers, so a back end has to
 * call MoveToBackup itself.
 */
#include "logging/rotating_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "logging/channel_config.h"
#include "logging/log_event.h"
#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/text_number.h"

namespace Logging {

const char* const DefaultExtension = ".log";
const char* const PROP_GET_LOG_FILE_PREFIX = "log-file-";

bool LogFileNumber(const char* name, long& number) {
  const std::size_t length = std::strlen(PROP_GET_LOG_FILE_PREFIX);
  if (name == nullptr || std::strncmp(name, PROP_GET_LOG_FILE_PREFIX, length) != 0) return false;
  const char* digits = name + length;
  // TextToNumber skips leading blanks, so this check is what refuses a name such as "log-file- 1".
  if (*digits < '0' || *digits > '9') return false;
  unsigned long long value = 0;
  if (!TextToNumber(value, digits, 10)) return false;
  number = static_cast<long>(value);
  return true;
}

std::string PlaceUnder(const std::string& base, const std::string& name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return name;
  std::string path = base;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

RotatingFile::RotatingFile(const std::string& baseDir) : baseDir_(baseDir.empty() ? GetExeDirectory() : baseDir) {}

std::string RotatingFile::GetPathName(int n) {
  if (n != 0 && n != 1) return std::string();
  std::string path = PlaceUnder(
      baseDir_, ProcessTemplate(FileName().c_str(), {TPL_PID | TPL_PNAME | TPL_DATE | TPL_TARGET, nullptr}, nullptr));
  if (n == 1) path += ".bak";
  return path;
}

bool RotatingFile::LiveOrBackupPath(const char* name, std::string& out, int& rc) {
  long number = 0;
  if (!LogFileNumber(name, number)) return false;
  // A well-formed name with another number, such as "log-file-5", still returns true, with this
  // code and out unchanged.
  rc = LOGGING_RC_NO_SUCH_PROPERTY;
  if (number == 0 || number == 1) {
    out = GetPathName(static_cast<int>(number));
    rc = 0;
  }
  return true;
}

bool RotatingFile::RotationDue(std::uint32_t limit, bool oneDay) const {
  // A file of exactly limit bytes is not yet due.
  if (limit != kUnlimited && Size() > limit) return true;
  return oneDay && OtherDay(LastWriteTime(), std::time(nullptr));
}

bool RotatingFile::MoveToBackup(const char* who) {
  const std::string live = GetPathName(0);
  const std::string backup = GetPathName(1);
  // A failed removal is reported but does not stop the move, since rename replaces an existing
  // target on POSIX systems.
  if (!RemoveIfPresent(backup)) {
    GetLogger().PanicMessage("%s: unable to remove %s. error %i", who, backup.c_str(), errno);
  }
  // A missing live file counts as success, as there is nothing to back up.
  if (::rename(live.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    GetLogger().PanicMessage("%s: unable to rename %s to %s. error %i", who, live.c_str(), backup.c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace Logging
