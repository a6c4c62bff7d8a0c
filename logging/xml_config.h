#pragma once

// Channel set-up from XML files beside the executable or in a named folder: channels, levels,
// redirections, links, the default channel and back-end properties, each applied through the
// manager's ordinary operations.

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/common/i_file.h"

namespace Logging {

class LoggingManager;

// The sequential input file over a buffered stream; an open failure is stored as 0x40007 and
// every read then delivers nothing.
class FileStream : public i_file {
 public:
  explicit FileStream(const char* path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  void Read(void* buffer, size_t size, size_t& read) override;
  using i_file::Read;

 private:
  std::FILE* stream_ = nullptr;
};

std::string JoinPaths(const std::string& folder, const std::string& name);

// Reads the files that the type chooses (1: the one named after the executable, 2: every
// ".config" file, 3: the given file) from folder.
void ParseConfig(LoggingManager& manager, const std::string& folder, const std::string& file, std::uint32_t type,
                 const std::string& exeName);
// Applies one document already in memory, as a file of that content would be.
void ProcessConfigDocument(LoggingManager& manager, i_file& input, const std::string& exeName);

// The manager's hook: the folder and files from its init record.
void ReadXmlConfiguration(LoggingManager& manager, std::uint32_t type);

}  // namespace Logging
