// Waits for the children the helper starts without waiting for them, so that none stays a
// zombie for the rest of a long-running process. One thread, made on the first adoption,
// looks at the adopted children a few times a second while there are any and sleeps
// otherwise; it never waits for a child that is someone else's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace LinuxEx {

class ChildReaper {
 public:
  ChildReaper() = default;
  // Stops the thread at once; children still running are left as they are.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // The child is ours to wait for from now on; pids of zero or less are ignored.
  void Adopt(pid_t pid);
  // Adopted children not yet reaped.
  std::size_t Pending() const;

  // The process's reaper; it lives until the process ends.
  static ChildReaper& Process();

  static constexpr std::chrono::milliseconds kPollInterval{100};

 private:
  void Loop();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace LinuxEx
