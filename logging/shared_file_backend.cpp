#include "logging/shared_file_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "logging/manager.h"
#include "logging/platform.h"

namespace Logging {

SharedFileBackend::SharedFileBackend(const std::string& baseDir) : RotatingFileBackend(baseDir) {}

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

bool SharedFileBackend::OpenLive() {
  const std::string live = GetPathName(0);
  const std::uint32_t timeout = LoadLive(Config_.Timeout);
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
  if (RotationDue(LoadLive(Config_.MaxSize), Config_.OneDay)) {
    // The rotation runs under the lock, so that no other process appends meanwhile. A failed
    // rename keeps the live file and its lines; the next event past the limit tries again.
    (void)MoveToBackup("SharedFileBackend");
  }
  Close();
}

}  // namespace Logging
