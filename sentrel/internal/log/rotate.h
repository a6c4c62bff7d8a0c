#pragma once
// The size-rotated log file: lines are appended to <name>.log; a line that would make the
// file longer than the maximum moves it to <name>-<UTC 2006-01-02T15-04-05.000>.log and starts
// a new one; a background clean-up keeps the newest `maxBackups` rotated files, drops those
// older than `maxAgeDays` and compresses the rest with gzip.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sentrel/internal/errors/err.h"

namespace sentrel::log {

struct RotateOptions {
  std::string filename;
  int maxSizeMB = 100;  // 0 means 100; a negative size refuses every write
  int maxBackups = 0;   // 0 or negative: no count limit
  int maxAgeDays = 0;   // 0 or negative: no age limit
  bool compress = false;
  // The clock (tests inject one).
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFile {
 public:
  explicit RotatingFile(RotateOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends bytes; a write longer than the maximum size is refused.
  Err Write(std::string_view bytes);
  Err Close();
  // Waits until the background clean-up has nothing left to do (tests).
  void WaitMill();

  // The rotated file name for a time, e.g. /logs/monitoring-2026-03-12T10-43-48.123.log.
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

 private:
  Err OpenExistingOrNew(std::size_t writeLen);
  Err OpenNew();
  Err Rotate();
  void Mill();
  void MillRunOnce();
  void MillLoop();
  int64_t MaxBytes() const;
  std::chrono::system_clock::time_point Now() const;

  RotateOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  bool mill_stop_ = false;
  std::thread mill_thread_;
};

// Compresses src into dst with gzip (dst gets src's mode) and removes src.
Err GzipFile(const std::string& src, const std::string& dst);

}  // namespace sentrel::log
