#pragma once

// The plain file channel: one file kept open and locked for the channel's life, turned into a
// single ".bak" backup when it grows past its limit or the day changes.

#include <string>
#include <vector>

#include "logging/backend.h"
#include "logging/rotating_file.h"

namespace Logging {

class FileBackend : public BaseBackend<FileConfig, BF_SERIALIZE>, public RotatingFile {
 public:
  explicit FileBackend(const std::string& baseDir);
  ~FileBackend() override;

  void HandleEvent(LogEvent& event) override;
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;
  int GetProperty(const char* name, std::string& out) override;
  int ReadLog(int count, std::string& out, int file) override { return Read(count, out, file); }

 protected:
  const std::string& FileName() const override { return Config_.File; }

 private:
  void Rotate();

  std::vector<char> line_;
};

}  // namespace Logging
