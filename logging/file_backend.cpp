#include "logging/file_backend.h"

namespace Logging {

FileBackend::~FileBackend() { Close(); }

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

void FileBackend::Rotate() {
  Close();
  if (!MoveToBackup("FileBackend")) {
    // The live file is still the only copy of its lines: it is kept and appended to, and the
    // next line past the limit tries the rotation again.
    Open(true, 0);
    return;
  }
  Open(false, 0);
}

}  // namespace Logging
