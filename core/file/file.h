// The file interfaces: one per capability (sequential input and output, size, random access,
// byte-range locks, positional reads). Objects never throw: a failure is stored in the object
// (file_object) and later calls that refuse work while an error is pending do nothing until the
// caller takes it with GetError.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/file_object.h"
#include "core/common/i_file.h"

// The first word of every extension request: the four-letter code in its low 32 bits, first
// letter in the low byte ("GUFL" is 0x4C465547). The request's own fields follow.
struct ioctl_argument {
  uint64_t code;
};

constexpr uint32_t IoctlCode(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(letters[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

inline uint32_t RequestCode(const ioctl_argument& argument) { return static_cast<uint32_t>(argument.code); }

// The access record of the creating calls; null asks for the default access.
struct file_access_internals {
  uint32_t header;
  uint32_t mode;  // permission bits
};

class o_file : public virtual file_object {
 public:
  // Writes up to size bytes at the position; a short count without an error means the medium
  // took no more.
  virtual void Write(const void* data, size_t size, size_t& written) = 0;
  // Pushes buffered data to the medium; the default does nothing.
  virtual void Flush();
  ~o_file() override;

  // Writes exactly size bytes: a short count without an error becomes 0x40004 "The disk is full.".
  void Write(const void* data, size_t size);
};

class sized_file : public virtual file_object {
 public:
  virtual int64_t Rewind() = 0;
  virtual int64_t Size() = 0;
  ~sized_file() override;
};

class si_file : public i_file, public virtual sized_file {
 public:
  using i_file::Read;
  void Read(void* buffer, size_t size, size_t& read) override = 0;
  ~si_file() override;
};

class raccess_file : public virtual sized_file {
 public:
  // Seek(0).
  int64_t Rewind() override;
  // Remembers the position, seeks to the end and back; leaves the position where it was.
  int64_t Size() override;
  ~raccess_file() override;
  virtual int64_t Seek(int64_t position) = 0;
  virtual int64_t SeekRel(int64_t delta) = 0;
  virtual int64_t SeekEnd(int64_t offset) = 0;
  // Default: 0x4000E unless an error is pending.
  virtual void Unlock(int64_t offset, int64_t length);
};

class ri_file : public si_file, public virtual raccess_file {
 public:
  using i_file::Read;
  void Read(void* buffer, size_t size, size_t& read) override = 0;
  ~ri_file() override;
  // Default: 0x4000E unless an error is pending.
  virtual void LockShared(int64_t offset, int64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  using o_file::Write;
  void Write(const void* data, size_t size, size_t& written) override = 0;
  void Flush() override;
  ~ro_file() override;
  // Makes the file exactly size bytes long; the position does not change.
  virtual void Truncate(int64_t size) = 0;
  // Default: 0x4000E unless an error is pending.
  virtual void LockExclusive(int64_t offset, int64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {
 public:
  using ri_file::Read;
  using ro_file::Write;
  ~rio_file() override;
};

// Positional reading beside the tree; its implementations are rio_file objects and record
// failures in that stored error.
class pread_file {
 public:
  virtual ~pread_file();
  virtual void Pread(void* buffer, int64_t offset, size_t size, size_t& read) = 0;
};

namespace FileDetail {
// Stores 0x4000E "The operation is not supported." in `object` unless an error is pending.
void RecordUnsupportedUnlessPending(file_object& object, Common::LineTag tag);
// Stores it whatever is pending.
void RecordUnsupported(file_object& object, Common::LineTag tag);
}  // namespace FileDetail
