#include "logging/file_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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
  if (*digits < '0' || *digits > '9') return false;
  unsigned long long value = 0;
  if (!TextToNumber(value, digits, 10)) return false;
  number = static_cast<long>(value);
  return true;
}

bool LiveOrBackupPath(FileIo& file, const char* name, std::string& out, int& rc) {
  long number = 0;
  if (!LogFileNumber(name, number)) return false;
  rc = LOGGING_RC_NO_SUCH_PROPERTY;
  if (number == 0 || number == 1) {
    out = file.GetPathName(static_cast<int>(number));
    rc = 0;
  }
  return true;
}

std::string PlaceUnder(const std::string& base, const std::string& name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return name;
  std::string path = base;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

FileBackend::FileBackend(const std::string& baseDir) : baseDir_(baseDir.empty() ? GetExeDirectory() : baseDir) {}

FileBackend::~FileBackend() { Close(); }

std::string FileBackend::GetPathName(int n) {
  if (n != 0 && n != 1) return std::string();
  std::string path = PlaceUnder(baseDir_, ProcessTemplate(Config_.File.c_str(), {TPL_PID | TPL_PNAME | TPL_DATE | TPL_TARGET, nullptr}, nullptr));
  if (n == 1) path += ".bak";
  return path;
}

int FileBackend::ApplyConfig(const char* channel) {
  Close();
  if (Config_.File.empty()) Config_.File = std::string(channel != nullptr ? channel : "") + DefaultExtension;
  if (Config_.Enabled) Open(Config_.Append, 0);
  return 0;
}

void FileBackend::BuildPropertyArray() {
  properties_.clear();
  properties_.push_back({"append", false, PropertyDesc::BOOL, &Config_.Append, nullptr, 0});
  // Read under the back end's lock: delivery opens and closes the file meanwhile.
  properties_.push_back({"active", true, PropertyDesc::BOOL, nullptr,
                         [](Backend* backend, const char*, void* value, bool get) -> std::uint32_t {
                           if (!get) return LOGGING_RC_READ_ONLY;
                           Common::Locker<Mutex> guard(backend->GetLock());
                           *static_cast<bool*>(value) = static_cast<FileBackend*>(backend)->IsOpen();
                           return 0;
                         },
                         0});
  properties_.push_back({"oneday", true, PropertyDesc::BOOL, &Config_.OneDay, nullptr, 0});
  properties_.push_back({"maxSize", false, PropertyDesc::DWORD, &Config_.MaxSize, nullptr, 0});
  properties_.push_back({"file", true, PropertyDesc::STRING, &Config_.File, nullptr, 0});
  properties_.push_back({"homeDir", true, PropertyDesc::STRING, &baseDir_, nullptr, 0});
  properties_.push_back({"number-of-logs", true, PropertyDesc::DWORD, nullptr, nullptr, 2});
}

int FileBackend::GetProperty(const char* name, std::string& out) {
  if (int rc = 0; LiveOrBackupPath(*this, name, out, rc)) return rc;
  return Backend::GetProperty(name, out);
}

void FileBackend::HandleEvent(LogEvent& event) {
  if (!IsOpen() && !Open(Config_.Append, 0)) return;
  const std::size_t length = event.GetOutputBuffer(Config_.Flags, Prefix(), line_);
  if (length != 0) Write(line_.data(), length);
  bool rotate = false;
  const std::uint32_t limit = std::atomic_ref<std::uint32_t>(Config_.MaxSize).load(std::memory_order_relaxed);
  if (limit != 0xFFFFFFFFu) {
    if (Size() > limit) rotate = true;
  }
  if (!rotate && Config_.OneDay && OtherDay(LastWriteTime(), std::time(nullptr))) rotate = true;
  if (rotate) Rotate();
}

void FileBackend::Rotate() {
  Close();
  const std::string live = GetPathName(0);
  const std::string backup = GetPathName(1);
  if (!RemoveIfPresent(backup)) {
    GetLogger().PanicMessage("FileBackend: unable to remove %s. error %i", backup.c_str(), errno);
  }
  if (::rename(live.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    // The live file is still the only copy of its lines: it is kept and appended to, and the
    // next line past the limit tries the rotation again.
    GetLogger().PanicMessage("FileBackend: unable to rename %s to %s. error %i", live.c_str(), backup.c_str(), errno);
    Open(true, 0);
    return;
  }
  Open(false, 0);
}

}  // namespace Logging
