// The progress of one piece of work the system asked for, shared between the extension (which
// advances it) and the system (which shows it and may cancel it). Safe from any thread; the
// handlers run on the thread that caused them, never under the progress's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace FileProvider {

class Progress {
 public:
  explicit Progress(std::int64_t total_unit_count = 0) : total_(total_unit_count) {}

  std::int64_t TotalUnitCount() const;
  std::int64_t CompletedUnitCount() const;
  void SetTotalUnitCount(std::int64_t n);
  void SetCompletedUnitCount(std::int64_t n);

  bool IsCancellable() const;
  bool IsPausable() const;
  void SetCancellable(bool b);
  void SetPausable(bool b);

  // The file the work fills, empty when none.
  std::string FileURL() const;
  void SetFileURL(std::string path);

  // Cancels once: later calls do nothing. A progress that is not cancellable ignores it.
  void Cancel();
  bool IsCancelled() const;
  void SetCancellationHandler(std::function<void()> handler);

  // Called with the new completed count whenever it is set (how the system watches it).
  void SetCompletedChangeHandler(std::function<void(std::int64_t completed, std::int64_t total)> handler);

 private:
  mutable std::mutex m_;
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;
  bool cancellable_ = false;
  bool pausable_ = false;
  bool cancelled_ = false;
  std::string file_url_;
  std::shared_ptr<std::function<void()>> cancellation_handler_;
  std::shared_ptr<std::function<void(std::int64_t, std::int64_t)>> completed_handler_;
};

}  // namespace FileProvider
