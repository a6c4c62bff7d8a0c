#pragma once

#include <cstddef>

#include "core/common/file_object.h"

// The sequential input file.
class i_file : public virtual file_object {
 public:
  ~i_file() override;

  // Reads up to size bytes and sets read to the number delivered; 0 means the end of the file.
  virtual void Read(void* buffer, size_t size, size_t& read) = 0;

  // Reads exactly size bytes: when no error is stored and fewer arrive, stores 0x40002
  // "The end of the file has been reached.". The caller learns the outcome from the stored error.
  void Read(void* buffer, size_t size);
};
