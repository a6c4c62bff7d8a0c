/*
 * Writes log events to files in one folder and prunes that folder from a background thread.
 * ApplyConfig ends the old thread and file, then starts a worker if a count or age limit is set
 * and opens the fixed file if one is named. HandleEvent writes either to that open file or to a
 * file per subchannel that it opens and closes around the event. The worker runs
 * ApplyRetentionRules, where EnumerateFiles feeds ProcessFile and RemoveOldestFiles trims what is
 * left. Both threads read Config_, so the worker has to end before the configuration texts change.
 */
#include "logging/file_folder_backend.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/rotating_file.h"
#include "logging/subchannel_name.h"

namespace Logging {

namespace {

// Longest single sleep of the worker, which also sets the grain of the scan period: with 45000 ms,
// the check after about 30 s fails and the one after about 60 s starts the pass.
constexpr std::uint32_t kWorkerWaitMs = 30000;

std::string Expand(const std::string& text) {
  return ProcessTemplate(text.c_str(), {TPL_PID | TPL_PNAME | TPL_DATE | TPL_TARGET, nullptr}, nullptr);
}

}  // namespace

void EnumerateFiles(const std::string& folder, const char* prefix, const char* extension,
                    bool (*callback)(const std::string&, const char*, std::uint64_t, void*), void* context) {
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  const std::size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (prefix != nullptr && std::strncmp(name, prefix, prefixLength) != 0) continue;
    if (extension != nullptr) {
      const char* dot = std::strrchr(name, '.');
      if (dot == nullptr || std::strcmp(dot + 1, extension) != 0) continue;
    }
    const std::string path = base + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!callback(path, name, static_cast<std::uint64_t>(st.st_mtime), context)) break;
  }
  ::closedir(dir);
}

FileFolderBackend::FileFolderBackend(const std::string& baseDir)
    : baseDir_(baseDir.empty() ? GetExeDirectory() : baseDir) {}

FileFolderBackend::~FileFolderBackend() {
  StopWorker();
  Close();
}

// The trailing slash is part of the result, since callers append file names to it directly.
std::string FileFolderBackend::GetFolder() {
  std::string folder = PlaceUnder(baseDir_, Expand(Config_.Folder));
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// A number other than 0 gives an empty path, which Read cannot open and answers with
// LOGGING_RC_NO_ACCESS.
std::string FileFolderBackend::GetPathName(int n) {
  if (n != 0) return std::string();
  return GetFolder() + Expand(Config_.File);
}

int FileFolderBackend::CreateSubchannel(const char* channel, const char* sub, std::string& out) {
  out = std::string(channel != nullptr ? channel : "") + '#' + (sub != nullptr ? sub : "");
  return 0;
}

void FileFolderBackend::StopWorker() {
  if (worker_ != nullptr) {
    stop_.Set();
    WaitForThreadTermination(worker_);
    worker_ = nullptr;
  }
}

// The retention thread lists the folder by its prefix and extension texts.
int FileFolderBackend::BeforeConfigChange(const ChannelConfig&) {
  StopWorker();
  return 0;
}

int FileFolderBackend::ApplyConfig(const char*) {
  StopWorker();
  Close();
  // Reset after the old worker has ended and before a new one starts: an event still set would
  // make ProcessFile break off the first listing at its first file.
  stop_.Reset();
  if (!Config_.Enabled) return 0;
  if (Config_.Folder.empty()) return LOGGING_RC_INVALID_PARAM;
  if (Config_.MaxFiles != kUnlimited || Config_.MaxAge != kUnlimited) worker_ = CreateThread(WorkerStub, this);
  // A failed open is not an error here, since HandleEvent tries again at the next event. With
  // append false, the fixed file starts empty at each open.
  if (!Config_.File.empty()) Open(false, 0);
  return 0;
}

void FileFolderBackend::StopChannel() {
  StopWorker();
  Close();
}

void FileFolderBackend::HandleEvent(LogEvent& event) {
  if (!Config_.File.empty()) {
    if (!IsOpen() && !Open(false, 0)) return;
    const std::size_t length = event.GetOutputBuffer(Config_.Flags, Prefix(), line_);
    if (length != 0) Write(line_.data(), length);
    return;
  }
  const std::string hive = event.GetHive();
  if (hive.empty()) return;
  if (!SafeSubchannelName(hive)) {
    GetLogger().LogTrace(2, "FileFolderBackend: refused subchannel name %.64s", hive.c_str());
    return;
  }
  // The prefix and extension are the ones ApplyRetentionRules lists by, which brings these files
  // under the limits.
  std::string path = GetFolder() + Config_.Prefix + hive;
  if (!Config_.Extension.empty()) path += "." + Config_.Extension;
  bool append = true;
  const std::uint32_t limit = LoadLive(Config_.MaxSize);
  struct stat st;
  // At the limit the file starts over. The size is tested before the write, so with a limit of
  // 1000 a file of 990 bytes still takes a whole event and may pass 1000; the next event then
  // truncates it.
  if (limit != kUnlimited && ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= limit)
    append = false;
  if (!Open(append, 0, path.c_str())) return;
  const std::size_t length = event.GetOutputBuffer(Config_.Flags, Prefix(), line_);
  if (length != 0) Write(line_.data(), length);
  Close();
}

// The retention thread reports through the asynchronous self-trace only: the configuring thread
// waits for it to end while holding the channel table, which the synchronous self-trace needs.
std::uint32_t FileFolderBackend::WorkerStub(void* argument) {
  auto* self = static_cast<FileFolderBackend*>(argument);
  // The first pass runs at once; later ones once the scan period has passed.
  bool first = true;
  std::uint32_t tick = 0;
  for (;;) {
    const std::uint32_t now = GetTimeInMillisec();
    // The counter is lower than at the last pass, so the period is counted afresh; otherwise the
    // unsigned difference could come out huge and start a pass early.
    if (now < tick) tick = now;
    if (first || now - tick >= LoadLive(self->Config_.ScanPeriod)) {
      first = false;
      self->activity_.store(std::time(nullptr));
      self->ApplyRetentionRules();
      tick = GetTimeInMillisec();
    }
    if (self->stop_.Wait(kWorkerWaitMs)) return 0;
  }
}

void FileFolderBackend::ApplyRetentionRules() {
  ApplyContext context{std::time(nullptr), {}, this};
  EnumerateFiles(GetFolder(), Config_.Prefix.empty() ? nullptr : Config_.Prefix.c_str(),
                 Config_.Extension.empty() ? nullptr : Config_.Extension.c_str(), ProcessFile, &context);
  if (LoadLive(Config_.MaxFiles) != kUnlimited) RemoveOldestFiles(context.entries);
}

bool FileFolderBackend::ProcessFile(const std::string& path, const char* name, std::uint64_t time, void* argument) {
  auto& context = *static_cast<ApplyContext*>(argument);
  FileFolderBackend& self = *context.backend;
  // A stop ends the listing here. RemoveOldestFiles may still get the partial list, but makes the
  // same test before its first removal.
  if (self.stop_.Wait(0)) return false;
  const std::uint32_t maxAge = LoadLive(self.Config_.MaxAge);
  // MaxAge counts hours, and the file must be strictly older: with MaxAge 24, an age of 90000 s is
  // 25 hours and the file goes, while 86400 s is exactly 24 and it stays. Doubles let a file dated
  // in the future have a negative age, where unsigned arithmetic would make it enormous.
  if (maxAge != kUnlimited && (static_cast<double>(context.now) - static_cast<double>(time)) / 3600.0 > maxAge) {
    ::unlink(path.c_str());
    GetLogger().LogTraceAsync("FileFolderBackend(%s): remove %s (old)", self.Config_.Folder.c_str(), path.c_str());
    return true;
  }
  if (LoadLive(self.Config_.MaxFiles) != kUnlimited) {
    // The entry copies the name, because the pointer leads into readdir's buffer, which the next
    // read may overwrite.
    context.entries.push_back({time, name});
    self.count_.store(context.entries.size());
  }
  return true;
}

// Sorts oldest first and removes the surplus from the front: 10 entries with a limit of 7 lose the
// first three.
void FileFolderBackend::RemoveOldestFiles(std::vector<FileEntry>& entries) {
  const std::uint32_t limit = LoadLive(Config_.MaxFiles);
  // This also keeps entries.size() - limit below from wrapping around.
  if (entries.size() <= limit) return;
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.time < b.time; });
  const std::string folder = GetFolder();
  for (std::size_t i = 0; i < entries.size() - limit; ++i) {
    // A stop asked for meanwhile ends the pass; the next one removes the rest.
    if (stop_.Wait(0)) return;
    const std::string path = folder + entries[i].name;
    GetLogger().LogTraceAsync("FileFolderBackend(%s): remove %s (too many files)", Config_.Folder.c_str(),
                              path.c_str());
    if (::unlink(path.c_str()) != 0) {
      GetLogger().LogTraceAsync("unable to delete %s. Error %i", path.c_str(), errno);
    } else {
      count_.fetch_sub(1);
    }
  }
}

// Before the first pass activity_ is 0, so the text shows the start of the Unix epoch in local
// time.
std::string FileFolderBackend::ActivityText() const {
  const std::time_t when = activity_.load();
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

namespace {

// The accessors share one shape: a set is refused, and a get writes through value, whose real type
// must match the one declared for the property in BuildPropertyArray.
std::uint32_t ActiveAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  auto* self = static_cast<FileFolderBackend*>(backend);
  Common::Locker<Mutex> guard(backend->GetLock());  // delivery opens and closes the file
  *static_cast<bool*>(value) = !static_cast<const FileFolderConfig&>(self->GetConfig()).File.empty() && self->IsOpen();
  return 0;
}
std::uint32_t FileAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = static_cast<FileFolderBackend*>(backend)->GetPathName(0);
  return 0;
}
std::uint32_t HomeAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = static_cast<FileFolderBackend*>(backend)->GetFolder();
  return 0;
}
std::uint32_t ActivityAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = static_cast<FileFolderBackend*>(backend)->ActivityText();
  return 0;
}

}  // namespace

void FileFolderBackend::BuildPropertyArray() {
  properties_.clear();
  properties_.push_back({"active", true, PropertyDesc::BOOL, nullptr, ActiveAccessor, 0});
  properties_.push_back({"file", true, PropertyDesc::STRING, nullptr, FileAccessor, 0});
  properties_.push_back({"maxSize", false, PropertyDesc::DWORD, &Config_.MaxSize, nullptr, 0});
  properties_.push_back({"maxFiles", false, PropertyDesc::DWORD, &Config_.MaxFiles, nullptr, 0});
  properties_.push_back({"maxAge", false, PropertyDesc::DWORD, &Config_.MaxAge, nullptr, 0});
  properties_.push_back({"scanPeriod", false, PropertyDesc::DWORD, &Config_.ScanPeriod, nullptr, 0});
  properties_.push_back({"folder", true, PropertyDesc::STRING, &Config_.Folder, nullptr, 0});
  properties_.push_back({"prefix", true, PropertyDesc::STRING, &Config_.Prefix, nullptr, 0});
  properties_.push_back({"extension", true, PropertyDesc::STRING, &Config_.Extension, nullptr, 0});
  properties_.push_back({"homeDir", true, PropertyDesc::STRING, nullptr, HomeAccessor, 0});
  properties_.push_back({"count", true, PropertyDesc::DWORD, nullptr,
                         [](Backend* backend, const char*, void* value, bool get) -> std::uint32_t {
                           if (!get) return LOGGING_RC_READ_ONLY;
                           *static_cast<std::uint32_t*>(value) =
                               static_cast<std::uint32_t>(static_cast<FileFolderBackend*>(backend)->Count());
                           return 0;
                         },
                         0});
  properties_.push_back({"activity", true, PropertyDesc::STRING, nullptr, ActivityAccessor, 0});
}

}  // namespace Logging
