#pragma once

// A live log file with a single ".bak" backup, as the plain and the shared-file channels keep
// it: the configured name placed under a base directory, the test for a due rotation, and the
// remove-then-rename that turns the live file into the backup. Also the naming pieces every
// back end with files shares.

#include <cstdint>
#include <string>

#include "logging/backend.h"
#include "logging/file_io.h"

namespace Logging {

extern const char* const DefaultExtension;          // ".log"
extern const char* const PROP_GET_LOG_FILE_PREFIX;  // "log-file-"

// The number after "log-file-" in a property name; false when the name is not of that form.
bool LogFileNumber(const char* name, long& number);
// A configured name placed under the base directory unless it is absolute.
std::string PlaceUnder(const std::string& base, const std::string& name);

class RotatingFile : public FileIo {
 public:
  // An empty base directory stands for the executable's.
  explicit RotatingFile(const std::string& baseDir);

  // 0: the configured name expanded anew (a name with {date} moves on by itself); 1: the same
  // with ".bak"; other numbers: empty.
  std::string GetPathName(int n) override;
  const std::string& BaseDir() const { return baseDir_; }

 protected:
  // The configured file name, unexpanded.
  virtual const std::string& FileName() const = 0;

  // The "log-file-" property: true when name is of that form, with the code in rc (the path of
  // file 0 or 1, 8 for any other number).
  bool LiveOrBackupPath(const char* name, std::string& out, int& rc);
  // True when the open file has grown past limit (kUnlimited: never) or, with oneDay, was last
  // written on another day than today.
  bool RotationDue(std::uint32_t limit, bool oneDay) const;
  // Removes the backup and renames the live file to it; who names the back end in the panic
  // reports. False when the rename failed and the live file is still in place.
  [[nodiscard]] bool MoveToBackup(const char* who);

  std::string baseDir_;
};

// What the plain and the shared file channels have alike: the configured file name, the
// "log-file-" property and reading back. The manager locks them around each event.
template <class Config>
class RotatingFileBackend : public BaseBackend<Config, BF_SERIALIZE>, public RotatingFile {
 public:
  explicit RotatingFileBackend(const std::string& baseDir) : RotatingFile(baseDir) {}

  int GetProperty(const char* name, std::string& out) override {
    if (int rc = 0; LiveOrBackupPath(name, out, rc)) return rc;
    return Backend::GetProperty(name, out);
  }
  int ReadLog(int count, std::string& out, int file) override { return Read(count, out, file); }

 protected:
  const std::string& FileName() const override { return this->Config_.File; }
};

}  // namespace Logging
