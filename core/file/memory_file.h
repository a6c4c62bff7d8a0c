// A random-access file whose bytes live in the process, at most 1 GiB.
#pragma once

#include "core/file/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  // The address of the bytes (null when empty); valid until the next Write, Truncate or the
  // destruction of the file.
  virtual const void* GetData() const = 0;
  ~MemoryFile() override;
};

constexpr int64_t kMemoryFileLimit = 0x40000000;  // 1 GiB

}  // namespace Common

// A new, empty memory file owned by the caller.
Common::MemoryFile* CreateMemoryFile();
