#include "standin/codesign/codesign.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "standin/oslog/oslog.h"

namespace CodeSign {
namespace {

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<Requirement> Requirement::FromExecutable(const std::string& path) {
  auto real = RealPath(path);
  if (!real) return std::nullopt;
  struct stat file, folder;
  std::string dir = FolderOf(*real);
  if (stat(real->c_str(), &file) != 0 || !S_ISREG(file.st_mode) || WritableByOthers(file)) return std::nullopt;
  if (stat(dir.c_str(), &folder) != 0 || WritableByOthers(folder) || folder.st_uid != file.st_uid) return std::nullopt;
  return Requirement(file.st_uid, dir);
}

std::string Requirement::Text() const {
  return "owner " + std::to_string(owner_) + " and folder \"" + folder_ + "\" and not writable by group or others";
}

bool Requirement::CheckExecutable(const std::string& path) const {
  // The file's own attributes come from the path as given (for /proc/PID/exe the very file
  // that runs); the folder from where that resolves, which must be the same file.
  auto real = RealPath(path);
  struct stat st, resolved;
  if (!real || stat(path.c_str(), &st) != 0 || stat(real->c_str(), &resolved) != 0 || st.st_dev != resolved.st_dev ||
      st.st_ino != resolved.st_ino) {
    OsLog::Log(OsLog::Level::Error, "Unable to create SecCode with attributes: {path = %s}", path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != owner_ || WritableByOthers(st) || FolderOf(*real) != folder_) {
    OsLog::Log(OsLog::Level::Error, "Validation failed. Attributes: {path = %s; owner = %u}", real->c_str(),
               static_cast<unsigned>(st.st_uid));
    return false;
  }
  OsLog::Log(OsLog::Level::Info, "Validation succeeded");
  return true;
}

bool Requirement::CheckProcess(pid_t pid) const {
  if (pid <= 0) {
    OsLog::Log(OsLog::Level::Error, "Unable to create SecCode with attributes: {pid = %d}", static_cast<int>(pid));
    return false;
  }
  return CheckExecutable("/proc/" + std::to_string(pid) + "/exe");
}

const std::optional<Requirement>& SelfRequirement() {
  // A function-local static is made once even when first connections race for it.
  static const std::optional<Requirement> self = [] {
    auto r = Requirement::FromExecutable("/proc/self/exe");
    if (r)
      OsLog::Log(OsLog::Level::Info, "Requirement of the current process retrieved");
    else
      OsLog::Log(OsLog::Level::Error, "Unable to get signing authority from current process's code");
    return r;
  }();
  return self;
}

bool IsClientAllowedToConnect(pid_t pid, uid_t uid) {
  if (uid == 0 && geteuid() != 0 && pid > 0) return true;
  const auto& requirement = SelfRequirement();
  return requirement && requirement->CheckProcess(pid);
}

namespace {

constexpr std::size_t kKnownSenders = 8;

// Field 22 of /proc/PID/stat, the process's start in clock ticks after boot; none when there
// is no such process.
std::optional<unsigned long long> StartTime(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = 0;
  // The name in parentheses may hold anything, spaces and parentheses too: count from its end.
  const char* p = std::strrchr(text, ')');
  if (!p) return std::nullopt;
  ++p;  // the space before field 3
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long start = std::strtoull(p + 1, &end, 10);
  if (end == p + 1) return std::nullopt;
  return start;
}

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd turns readable when its process ends.
bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

}  // namespace

SenderCheck::SenderCheck(Judge allowed) : judge_(std::move(allowed)) {}

SenderCheck::~SenderCheck() {
  for (auto& k : known_)
    if (k.pidfd >= 0) close(k.pidfd);
}

bool SenderCheck::StillTheSame(const Known& k) const {
  if (k.pidfd >= 0) return !Ended(k.pidfd);
  auto start = StartTime(k.pid);
  return start && *start == k.start;
}

bool SenderCheck::Allowed(pid_t pid, uid_t uid) {
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    if (it->pid != pid || it->uid != uid) continue;
    if (StillTheSame(*it)) return it->allowed;
    // Ended: what it sent before it went is still its own, unless another process has the pid
    // by now (and may have sent this).
    if (it->pidfd >= 0 && !StartTime(pid)) return it->allowed;
    if (it->pidfd >= 0) close(it->pidfd);
    known_.erase(it);
    break;
  }
  if (pid <= 0) return false;
  // The descriptor first, so that the process judged is the one it names: a pid taken over
  // during the check shows as a changed start time.
  const int pidfd = OpenPidfd(pid);
  const auto start = StartTime(pid);
  bool allowed = start && judge_(pid, uid);
  if (allowed && (StartTime(pid) != start || (pidfd >= 0 && Ended(pidfd)))) allowed = false;
  if (!start) {
    OsLog::Log(OsLog::Level::Error, "Unable to create SecCode with attributes: {pid = %d}", static_cast<int>(pid));
    if (pidfd >= 0) close(pidfd);
    return false;
  }
  if (known_.size() >= kKnownSenders) {
    if (known_.front().pidfd >= 0) close(known_.front().pidfd);
    known_.erase(known_.begin());
  }
  known_.push_back(Known{pid, uid, *start, pidfd, allowed});
  return allowed;
}

}  // namespace CodeSign
