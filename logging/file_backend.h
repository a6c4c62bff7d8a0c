#pragma once

// The plain file channel: one file kept open and locked for the channel's life, turned into a
// single ".bak" backup when it grows past its limit or the day changes.

#include <string>
#include <vector>

#include "logging/rotating_file.h"

namespace Logging {

class FileBackend : public RotatingFileBackend<FileConfig> {
 public:
  explicit FileBackend(const std::string& baseDir) : RotatingFileBackend(baseDir) { inlined_ = Inlined::PlainFile; }
  ~FileBackend() override;

  void HandleEvent(LogEvent& event) override { HandleEventInline(event); }
  // For the manager's delivery to inline: a line written from there leaves no frames of this
  // back end's own between its system call and the caller.
  __attribute__((always_inline)) void HandleEventInline(LogEvent& event) {
    if (!IsOpen() && !Open(Config_.Append, 0)) return;
    const std::size_t length = event.GetOutputBuffer(Config_.Flags, Prefix(), line_);
    if (length != 0) Write(line_.data(), length);
    if (RotationDue(LoadLive(Config_.MaxSize), Config_.OneDay)) Rotate();
  }
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;

 private:
  void Rotate();

  std::vector<char> line_;
};

}  // namespace Logging
