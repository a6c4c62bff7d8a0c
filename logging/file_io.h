#pragma once

// One log file held open under an exclusive advisory lock. Every back end and writer that owns
// a file goes through here, so the link rule, the lock and whole writes hold for all of them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "logging/system_write.h"

namespace Logging {

class FileIo {
 public:
  FileIo() = default;
  virtual ~FileIo();
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;

  // The path of the owner's file number n.
  virtual std::string GetPathName(int n) = 0;

  // Opens path (file 0 when null), retrying open and lock every millisecond for timeoutMs.
  bool Open(bool append, unsigned timeoutMs, const char* path = nullptr);
  void Close();
  // Appends the whole buffer; false when the system refused part of it.
  __attribute__((always_inline)) bool Write(const void* data, std::size_t length) {
    if (File == -1 || !WriteAll(File, data, length)) [[unlikely]]
      return WriteFailed();
    size_ += length;
    return true;
  }
  [[nodiscard]] int Read(int count, std::string& out, int n);

  bool IsOpen() const { return File != -1; }
  int Descriptor() const { return File; }
  std::time_t LastWriteTime() const { return lastWriteTime_; }
  // The file's length as this holder knows it: found at the open, raised by each write. The
  // exclusive lock keeps other writers of this library off the file meanwhile.
  std::uint64_t Size() const { return size_; }
  void SetLastWriteTime(std::time_t time) { lastWriteTime_ = time; }

  // A symbolic link in place of the folder or the file is replaced before the file is opened.
  static bool PreCheckFile(const char* path);
  // The link check, then an open that never follows a link swapped in since.
  static int OpenFile(const char* path, int flags, int mode);
  static int DupHandle(int fd, const char* name);
  static std::time_t GetLastWriteTime(int fd);
  // Writes the whole buffer, going on after short and interrupted writes; false on an error,
  // with errno set.
  static bool WriteAll(int fd, const void* data, std::size_t length) { return SystemWriteAll(fd, data, length); }

 protected:
  int File = -1;
  bool NeedUnlock = false;

 private:
  // Write's way out when the file is not open or the system refused part of the buffer.
  bool WriteFailed();

  std::time_t lastWriteTime_ = 0;
  std::uint64_t size_ = 0;
};

// True when the local calendar days of the two times differ.
bool OtherDay(std::time_t a, std::time_t b);
// Removes path; true when it is gone (also when it never existed), errno kept otherwise.
bool RemoveIfPresent(const std::string& path);

}  // namespace Logging
