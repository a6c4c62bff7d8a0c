#include "mac_helper_tool/launcher/child_reaper.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace LinuxEx {

ChildReaper::~ChildReaper() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChildReaper::Adopt(pid_t pid) {
  if (pid <= 0) return;
  {
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return;
    pids_.push_back(pid);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  cv_.notify_all();
}

std::size_t ChildReaper::Pending() const {
  std::lock_guard<std::mutex> l(m_);
  return pids_.size();
}

ChildReaper& ChildReaper::Process() {
  // Never destroyed: an adoption during the process's last moments must not meet a reaper
  // that is gone.
  static ChildReaper* reaper = new ChildReaper();
  return *reaper;
}

void ChildReaper::Loop() {
  std::unique_lock<std::mutex> l(m_);
  while (!stopping_) {
    if (pids_.empty()) {
      cv_.wait(l, [this] { return stopping_ || !pids_.empty(); });
      continue;
    }
    // Without blocking: a child still running stays on the list for the next look.
    pids_.erase(std::remove_if(pids_.begin(), pids_.end(),
                               [](pid_t pid) {
                                 int status = 0;
                                 const pid_t r = waitpid(pid, &status, WNOHANG);
                                 return r == pid || (r < 0 && errno == ECHILD);
                               }),
                pids_.end());
    if (!pids_.empty()) cv_.wait_for(l, kPollInterval, [this] { return stopping_; });
  }
}

}  // namespace LinuxEx
