// An open local file: a rio_file over one descriptor, with byte-range locks. Only the local
// directory's opener makes one.
#pragma once

#include "core/common/error.h"
#include "core/file/file.h"

class posix_base_file : public rio_file {
 public:
  using rio_file::Read;
  using rio_file::Write;

  explicit posix_base_file(int descriptor) : m_descriptor(descriptor) {}
  ~posix_base_file() override;

  void Read(void* buffer, size_t size, size_t& read) override;
  void Write(const void* data, size_t size, size_t& written) override;
  void Flush() override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t delta) override;
  int64_t SeekEnd(int64_t offset) override;
  void Truncate(int64_t size) override;
  void IOCTL(ioctl_argument& argument) override;

  // Reads the calling thread's error number and builds the error of a failed system call: the
  // number's own code and text when the table has one, else the given ones; with the path
  // fields; the error number as platform cause.
  static Common::Error ConvertErrorCode(Common::LineTag tag, unsigned code, const unsigned short* text,
                                        const char* path1, const char* path2);

  int Descriptor() const { return m_descriptor; }

 protected:
  int64_t Seek(int64_t offset, int origin);
  int m_descriptor;
};

class posix_file final : public posix_base_file {
 public:
  posix_file(int descriptor, bool shared) : posix_base_file(descriptor), m_shared(shared) {}
  // Closes the descriptor (and with it the whole-file lock).
  ~posix_file() override;

  void LockShared(int64_t offset, int64_t length, bool wait) override;
  void LockExclusive(int64_t offset, int64_t length, bool wait) override;
  void Unlock(int64_t offset, int64_t length) override;

 private:
  void RangeLock(short type, int64_t offset, int64_t length, bool wait);
  bool m_shared;
};
