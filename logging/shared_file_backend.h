#pragma once

// The shared-file channel: several processes append to one file. Each event opens the file,
// takes its exclusive lock, appends, rotates when due and closes again.

#include <string>
#include <vector>

#include "logging/rotating_file.h"

namespace Logging {

class SharedFileBackend : public RotatingFileBackend<SharedFileConfig> {
 public:
  explicit SharedFileBackend(const std::string& baseDir);

  void HandleEvent(LogEvent& event) override;
  int ApplyConfig(const char* channel) override;
  void BuildPropertyArray() override;

 private:
  // Opens the live file under its lock, making sure the descriptor is the file at the path:
  // another process may have rotated it away while this one waited for the lock.
  bool OpenLive();

  std::vector<char> line_;
};

}  // namespace Logging
