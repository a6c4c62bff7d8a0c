#pragma once

// The folder channel: one fixed file, or one file per subchannel, in a folder that a worker
// thread keeps within a file count and a file age.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/common/event.h"
#include "logging/backend.h"
#include "logging/file_io.h"
#include "logging/thread.h"

namespace Logging {

// Lists the regular files of folder whose name starts with prefix and ends in '.' extension
// (either may be null), calling back with their path, name and modification time in seconds;
// a false answer ends the listing.
void EnumerateFiles(const std::string& folder, const char* prefix, const char* extension,
                    bool (*callback)(const std::string& path, const char* name, std::uint64_t time, void* context),
                    void* context);

class FileFolderBackend : public BaseBackend<FileFolderConfig, BF_SERIALIZE>, public FileIo {
 public:
  struct FileEntry {
    std::uint64_t time;
    std::string name;
  };
  struct ApplyContext {
    std::time_t now;
    std::vector<FileEntry> entries;
    FileFolderBackend* backend;
  };

  explicit FileFolderBackend(const std::string& baseDir);
  ~FileFolderBackend() override;

  void HandleEvent(LogEvent& event) override;
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;
  void StopChannel() override;
  int CreateSubchannel(const char* channel, const char* sub, std::string& out) override;
  int ReadLog(int count, std::string& out, int file) override { return Read(count, out, file); }
  std::string GetPathName(int n) override;

  std::string GetFolder();
  void ApplyRetentionRules();
  static bool ProcessFile(const std::string& path, const char* name, std::uint64_t time, void* context);
  void RemoveOldestFiles(std::vector<FileEntry>& entries);

  std::string ActivityText() const;
  const std::string& BaseDir() const { return baseDir_; }
  std::uint64_t Count() const { return count_.load(); }

 protected:
  int BeforeConfigChange(const ChannelConfig&) override;

 private:
  static std::uint32_t WorkerStub(void* self);
  void StopWorker();

  std::string baseDir_;
  ThreadHandle* worker_ = nullptr;
  Event stop_{true, false};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::time_t> activity_{0};
  std::vector<char> line_;
  std::uint32_t countProp_ = 0;
};

}  // namespace Logging
