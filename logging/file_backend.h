#pragma once

// The plain file channel: one file kept open and locked for the channel's life, turned into a
// single ".bak" backup when it grows past its limit or the day changes.

#include <string>
#include <vector>

#include "logging/rotating_file.h"

namespace Logging {

class FileBackend : public RotatingFileBackend<FileConfig> {
 public:
  explicit FileBackend(const std::string& baseDir);
  ~FileBackend() override;

  void HandleEvent(LogEvent& event) override;
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;

 private:
  void Rotate();

  std::vector<char> line_;
};

}  // namespace Logging
