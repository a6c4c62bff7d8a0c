// Which processes may talk to us. A peer is trusted when its executable sits in our own
// install folder, has our executable's owner and is writable by nobody else: then whoever
// could have changed it could have changed us as well. The rule is taken once from our own
// executable; a process whose own executable does not meet it trusts nobody.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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

// The check of an incoming connection's peer against SelfRequirement(); false without one.
[[nodiscard]] bool IsClientAllowedToConnect(pid_t pid);

}  // namespace CodeSign
