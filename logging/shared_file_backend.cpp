#include "logging/shared_file_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/file_backend.h"

namespace Logging {

SharedFileBackend::SharedFileBackend(const std::string& baseDir)
    : baseDir_(baseDir.empty() ? GetExeDirectory() : baseDir) {}

std::string SharedFileBackend::GetPathName(int n) {
  if (n != 0 && n != 1) return std::string();
  std::string path =
      PlaceUnder(baseDir_, ProcessTemplate(Config_.File.c_str(), {TPL_PID | TPL_PNAME | TPL_DATE | TPL_TARGET, nullptr}, nullptr));
  if (n == 1) path += ".bak";
  return path;
}

int SharedFileBackend::ApplyConfig(const char* channel) {
  if (Config_.File.empty()) Config_.File = std::string(channel != nullptr ? channel : "") + DefaultExtension;
  return 0;
}

void SharedFileBackend::BuildPropertyArray() {
  properties_.clear();
  properties_.push_back({"maxSize", false, PropertyDesc::DWORD, &Config_.MaxSize, nullptr, 0});
  properties_.push_back({"timeout", false, PropertyDesc::DWORD, &Config_.Timeout, nullptr, 0});
  properties_.push_back({"file", true, PropertyDesc::STRING, &Config_.File, nullptr, 0});
  properties_.push_back({"homeDir", true, PropertyDesc::STRING, &baseDir_, nullptr, 0});
  properties_.push_back({"oneday", true, PropertyDesc::BOOL, &Config_.OneDay, nullptr, 0});
  properties_.push_back({"number-of-logs", true, PropertyDesc::DWORD, nullptr, nullptr, 2});
}

int SharedFileBackend::GetProperty(const char* name, std::string& out) {
  if (int rc = 0; LiveOrBackupPath(*this, name, out, rc)) return rc;
  return Backend::GetProperty(name, out);
}

bool SharedFileBackend::OpenLive() {
  const std::string live = GetPathName(0);
  const std::uint32_t timeout = std::atomic_ref<std::uint32_t>(Config_.Timeout).load(std::memory_order_relaxed);
  const std::uint32_t start = GetTimeInMillisec();
  for (;;) {
    const std::uint32_t now = GetTimeInMillisec();
    const std::uint32_t elapsed = now >= start ? now - start : timeout;
    if (!Open(true, elapsed < timeout ? timeout - elapsed : 0, live.c_str())) return false;
    struct stat held, named;
    if (::fstat(Descriptor(), &held) == 0 && ::stat(live.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return true;
    }
    // Rotated away (or removed) by another process while this one waited: the descriptor is
    // the backup now, which must be neither written nor rotated again.
    Close();
    if (GetTimeInMillisec() - start >= timeout) {
      GetLogger().PanicMessage("SharedFileBackend: %s kept changing while waiting for its lock", live.c_str());
      return false;
    }
  }
}

void SharedFileBackend::HandleEvent(LogEvent& event) {
  const std::size_t length = event.GetOutputBuffer(Config_.Flags, Prefix(), line_);
  if (length == 0) return;
  if (!OpenLive()) return;
  Write(line_.data(), length);
  bool rotate = false;
  const std::uint32_t limit = std::atomic_ref<std::uint32_t>(Config_.MaxSize).load(std::memory_order_relaxed);
  if (limit != 0xFFFFFFFFu) {
    if (Size() > limit) rotate = true;
  }
  if (!rotate && Config_.OneDay && OtherDay(LastWriteTime(), std::time(nullptr))) rotate = true;
  if (rotate) {
    const std::string live = GetPathName(0);
    const std::string backup = GetPathName(1);
    if (!RemoveIfPresent(backup)) {
      GetLogger().PanicMessage("SharedFileBackend: unable to remove %s. error %i", backup.c_str(), errno);
    }
    if (::rename(live.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
      // The live file keeps its lines; the next event past the limit tries again.
      GetLogger().PanicMessage("SharedFileBackend: unable to rename %s to %s. error %i", live.c_str(), backup.c_str(), errno);
    }
  }
  Close();
}

}  // namespace Logging
