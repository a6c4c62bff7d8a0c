// Which processes may talk to us. A peer is trusted when its executable sits in our own
// install folder, has our executable's owner and is writable by nobody else: then whoever
// could have changed it could have changed us as well. The rule is taken once from our own
// executable; a process whose own executable does not meet it trusts nobody.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CodeSign {

class Requirement {
 public:
  // The rule from the executable at this path: its owner and its folder. None when the file
  // cannot be read, is not a regular file, or it or its folder is writable by group or others.
  static std::optional<Requirement> FromExecutable(const std::string& path);

  // The peer's executable (/proc/PID/exe) is a regular file in the install folder, owned by
  // the owner, not writable by group or others. Both outcomes are written to the system log.
  [[nodiscard]] bool CheckProcess(pid_t pid) const;
  // The same test on a path (for callers that already know the executable).
  [[nodiscard]] bool CheckExecutable(const std::string& path) const;

  uid_t Owner() const { return owner_; }
  const std::string& Folder() const { return folder_; }
  // How the rule reads in log lines.
  std::string Text() const;

 private:
  Requirement(uid_t owner, std::string folder) : owner_(owner), folder_(std::move(folder)) {}
  uid_t owner_;
  std::string folder_;
};

// The rule of this process (/proc/self/exe), made once, however many threads ask at once.
const std::optional<Requirement>& SelfRequirement();

// The check of a peer process against SelfRequirement(); false without one. A peer that runs
// as root passes when we do not: it may change us at will, and we may not read what it runs.
[[nodiscard]] bool IsClientAllowedToConnect(pid_t pid, uid_t uid);

// The senders of one connection's messages, each judged once: a sender is known by its pid
// and its process's start time (/proc/PID/stat), so a pid that a new process has taken over
// is judged again. Between messages a live process is told by a descriptor of its own
// (pidfd), with no file read. One per connection; not for several threads at once.
class SenderCheck {
 public:
  // `allowed` judges a process, with its pid and uid (IsClientAllowedToConnect by default).
  using Judge = std::function<bool(pid_t, uid_t)>;
  explicit SenderCheck(Judge allowed = IsClientAllowedToConnect);
  ~SenderCheck();
  SenderCheck(const SenderCheck&) = delete;
  SenderCheck& operator=(const SenderCheck&) = delete;

  // Whether the process that sent a message may talk to us. A sender whose process is gone
  // before it was ever judged fails: there is nothing left to check.
  [[nodiscard]] bool Allowed(pid_t pid, uid_t uid);

 private:
  struct Known {
    pid_t pid;
    uid_t uid;
    unsigned long long start;
    int pidfd;  // -1 where the system has none
    bool allowed;
  };
  bool StillTheSame(const Known& k) const;
  Judge judge_;
  std::vector<Known> known_;  // the latest few senders
};

}  // namespace CodeSign
