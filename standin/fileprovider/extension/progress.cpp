/*
 * Keeps the counts, flags, file path and handlers of one piece of work behind a single mutex.
 * Plain getters and setters hold it for one copy or assignment. SetCompletedUnitCount and Cancel
 * also notify: they change the state and copy the handler's pointer under the lock, then call the
 * handler after releasing it, since a handler that reads the same progress would otherwise lock m_
 * twice.
 */
#include "standin/fileprovider/extension/progress.h"

namespace FileProvider {

std::int64_t Progress::TotalUnitCount() const {
  std::lock_guard<std::mutex> l(m_);
  return total_;
}

std::int64_t Progress::CompletedUnitCount() const {
  std::lock_guard<std::mutex> l(m_);
  return completed_;
}

void Progress::SetTotalUnitCount(std::int64_t n) {
  std::lock_guard<std::mutex> l(m_);
  total_ = n;
}

void Progress::SetCompletedUnitCount(std::int64_t n) {
  std::shared_ptr<std::function<void(std::int64_t, std::int64_t)>> handler;
  std::int64_t total;
  {
    std::lock_guard<std::mutex> l(m_);
    completed_ = n;
    total = total_;
    // Sharing ownership keeps this function alive through the call even if another thread installs
    // a new one meanwhile, so a replaced handler may still run.
    handler = completed_handler_;
  }
  if (handler && *handler) (*handler)(n, total);
}

bool Progress::IsCancellable() const {
  std::lock_guard<std::mutex> l(m_);
  return cancellable_;
}

bool Progress::IsPausable() const {
  std::lock_guard<std::mutex> l(m_);
  return pausable_;
}

void Progress::SetCancellable(bool b) {
  std::lock_guard<std::mutex> l(m_);
  cancellable_ = b;
}

void Progress::SetPausable(bool b) {
  std::lock_guard<std::mutex> l(m_);
  pausable_ = b;
}

std::string Progress::FileURL() const {
  std::lock_guard<std::mutex> l(m_);
  return file_url_;
}

void Progress::SetFileURL(std::string path) {
  std::lock_guard<std::mutex> l(m_);
  file_url_ = std::move(path);
}

void Progress::Cancel() {
  std::shared_ptr<std::function<void()>> handler;
  {
    std::lock_guard<std::mutex> l(m_);
    // Testing and setting under one lock lets just one of several racing calls reach the handler.
    // A refused call leaves cancelled_ false, so cancelling can still succeed after
    // SetCancellable(true).
    if (!cancellable_ || cancelled_) return;
    cancelled_ = true;
    handler = cancellation_handler_;
  }
  if (handler && *handler) (*handler)();
}

bool Progress::IsCancelled() const {
  std::lock_guard<std::mutex> l(m_);
  return cancelled_;
}

void Progress::SetCancellationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> l(m_);
  cancellation_handler_ = std::make_shared<std::function<void()>>(std::move(handler));
}

void Progress::SetCompletedChangeHandler(std::function<void(std::int64_t, std::int64_t)> handler) {
  std::lock_guard<std::mutex> l(m_);
  completed_handler_ = std::make_shared<std::function<void(std::int64_t, std::int64_t)>>(std::move(handler));
}

}  // namespace FileProvider
