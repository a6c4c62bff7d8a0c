#pragma once

// The plain file channel: one file kept open and locked for the channel's life, turned into a
// single ".bak" backup when it grows past its limit or the day changes.

#include <string>
#include <vector>

#include "logging/backend.h"
#include "logging/file_io.h"

namespace Logging {

extern const char* const DefaultExtension;  // ".log"
extern const char* const PROP_GET_LOG_FILE_PREFIX;  // "log-file-"

// The number after "log-file-" in a property name; false when the name is not of that form.
bool LogFileNumber(const char* name, long& number);
// The "log-file-" property of a channel with a live file and its backup: true when name is of
// that form, with the code in rc (the path of file 0 or 1, 8 for any other number).
bool LiveOrBackupPath(FileIo& file, const char* name, std::string& out, int& rc);
// A configured name placed under the base directory unless it is absolute.
std::string PlaceUnder(const std::string& base, const std::string& name);

class FileBackend : public BaseBackend<FileConfig, BF_SERIALIZE>, public FileIo {
 public:
  explicit FileBackend(const std::string& baseDir);
  ~FileBackend() override;

  void HandleEvent(LogEvent& event) override;
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;
  int GetProperty(const char* name, std::string& out) override;
  int ReadLog(int count, std::string& out, int file) override { return Read(count, out, file); }
  std::string GetPathName(int n) override;

 private:
  void Rotate();

  std::string baseDir_;
  std::vector<char> line_;
};

}  // namespace Logging
