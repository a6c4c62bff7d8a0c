#include "mac_helper_tool/launcher/linux_ex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

extern char** environ;

namespace LinuxEx {

namespace {

constexpr int kChildFailure = 127;

// The loader variables a child is started without when the caller asks: the other platform's
// and this one's, so that no library is injected into the child on either.
constexpr const char* kLoaderVariables[] = {"DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "LD_PRELOAD",
                                            "LD_LIBRARY_PATH"};

enum class Direction { Input, Output };

// One child descriptor connected to a pipe whose other end goes to the caller.
struct Remap {
  int child_fd;
  int* caller;
  Direction direction;
  int pipe[2] = {-1, -1};
  int ChildEnd() const { return direction == Direction::Input ? pipe[0] : pipe[1]; }
  int ParentEnd() const { return direction == Direction::Input ? pipe[1] : pipe[0]; }
};

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void CloseQuietly(int& fd) {
  if (fd >= 0) (void)::close(fd);
  fd = -1;
}

// The child closes through the kernel directly: a close replacement linked into the program
// may look its real function up lazily, which is not safe between fork and exec, and would
// report the closes of descriptors that were never open.
void ChildClose(int fd) { (void)syscall(SYS_close, fd); }

void ChildCloseRange(unsigned first, unsigned last, int limit) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) ChildClose(static_cast<int>(fd));
}

// One launch: the command, the overrides in order, the descriptor map ordered by child
// descriptor, and the child once started.
class Description {
 public:
  explicit Description(std::string command) : command_(std::move(command)) {}
  ~Description() {
    for (auto& r : remaps_) {
      CloseQuietly(r.pipe[0]);
      CloseQuietly(r.pipe[1]);
    }
  }
  Description(const Description&) = delete;
  Description& operator=(const Description&) = delete;

  // A later entry replaces an earlier one of the same name.
  void AddOverride(std::string entry) {
    const std::string name = NameOf(entry);
    overrides_.erase(
        std::remove_if(overrides_.begin(), overrides_.end(), [&](const std::string& e) { return NameOf(e) == name; }),
        overrides_.end());
    overrides_.push_back(std::move(entry));
  }

  void AddRemap(int* caller, Direction direction) {
    Remap r{*caller, caller, direction};
    *caller = -1;
    auto at = std::lower_bound(remaps_.begin(), remaps_.end(), r.child_fd,
                               [](const Remap& x, int fd) { return x.child_fd < fd; });
    remaps_.insert(at, r);
  }

  pid_t Start();

 private:
  std::vector<std::string> ChildEnvironment() const;
  [[noreturn]] void RunChild(std::vector<int>& moved, char* const argv[], char* const envp[], int limit);
  void Fail() {
    for (auto& r : remaps_) {
      CloseQuietly(r.pipe[0]);
      CloseQuietly(r.pipe[1]);
      *r.caller = -1;
    }
  }

  std::string command_;
  std::vector<std::string> overrides_;
  std::vector<Remap> remaps_;
  pid_t pid_ = -1;
};

std::vector<std::string> Description::ChildEnvironment() const {
  std::vector<std::string> overrides = overrides_;
  overrides.emplace_back(CommonErrorEnvVar);  // never handed on, whether set or not
  std::vector<bool> used(overrides.size(), false);
  std::vector<std::string> result;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    std::size_t last = overrides.size();
    for (std::size_t i = 0; i < overrides.size(); ++i)
      if (NameOf(overrides[i]) == name) {
        used[i] = true;
        last = i;
      }
    if (last == overrides.size())
      result.push_back(entry);
    else if (overrides[last].find('=') != std::string::npos)
      result.push_back(overrides[last]);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const std::string& o = overrides[i];
    if (!used[i] && !o.empty() && o[0] != '=' && o.find('=') != std::string::npos) result.push_back(o);
  }
  return result;
}

pid_t Description::Start() {
  if (pid_ != -1) return pid_;
  if (command_.empty()) return -1;
  for (auto& r : remaps_) {
    // Close-on-exec, so that a child another thread forks meanwhile never keeps our pipe open.
    if (pipe2(r.pipe, O_CLOEXEC) != 0) {
      Fail();
      return -1;
    }
    *r.caller = r.ParentEnd();
  }

  // Everything the child needs is made here, before the fork: it must not allocate.
  const std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string shell = "/bin/bash", dash_c = "-c";
  char* argv[] = {shell.data(), dash_c.data(), command_.data(), nullptr};
  std::vector<int> moved(remaps_.size(), -1);
  rlimit rl{};
  int limit = 1 << 16;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < static_cast<rlim_t>(INT_MAX))
    limit = static_cast<int>(rl.rlim_cur);

  const pid_t pid = fork();
  if (pid < 0) {
    Fail();
    return -1;
  }
  if (pid == 0) RunChild(moved, argv, envp.data(), limit);
  for (auto& r : remaps_) {
    int& child_end = r.direction == Direction::Input ? r.pipe[0] : r.pipe[1];
    CloseQuietly(child_end);
    // The parent's end is the caller's now.
    (r.direction == Direction::Input ? r.pipe[1] : r.pipe[0]) = -1;
  }
  pid_ = pid;
  return pid;
}

// The vector was sized in the parent; writing its elements allocates nothing.
void Description::RunChild(std::vector<int>& moved, char* const argv[], char* const envp[], int limit) {
  // First every child end above all targets, so that putting one in place never overwrites
  // another that still has to move.
  int above = 3;
  for (const auto& r : remaps_) above = std::max(above, r.child_fd + 1);
  for (std::size_t i = 0; i < remaps_.size(); ++i) {
    moved[i] = fcntl(remaps_[i].ChildEnd(), F_DUPFD_CLOEXEC, above);
    if (moved[i] < 0) _exit(kChildFailure);
  }
  for (std::size_t i = 0; i < remaps_.size(); ++i)
    if (dup2(moved[i], remaps_[i].child_fd) < 0) _exit(kChildFailure);
  for (const auto& r : remaps_) ChildClose(r.ParentEnd());

  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    bool covered = false;
    for (const auto& r : remaps_) covered = covered || r.child_fd == fd;
    if (covered) continue;
    if (null_fd < 0) null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(kChildFailure);
    if (null_fd != fd && dup2(null_fd, fd) < 0) _exit(kChildFailure);
  }

  // Everything from 3 up goes, except the targets of the map.
  unsigned first = 3;
  for (const auto& r : remaps_) {
    if (r.child_fd < 3) continue;
    if (static_cast<unsigned>(r.child_fd) > first) ChildCloseRange(first, r.child_fd - 1, limit);
    first = r.child_fd + 1;
  }
  ChildCloseRange(first, UINT_MAX, limit);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve("/bin/bash", argv, envp);
  _exit(kChildFailure);
}

}  // namespace

pid_t CreateProcessNoWait(const char* command, bool clearLoaderVariables, int* input, int* output,
                          const char** environment) {
  Description d(command ? command : "");
  if (clearLoaderVariables)
    for (const char* name : kLoaderVariables) d.AddOverride(name);
  for (const char** e = environment; e && *e; ++e) d.AddOverride(*e);
  if ((input && *input < 0) || (output && *output < 0) || (input && output && *input == *output)) {
    if (input) *input = -1;
    if (output) *output = -1;
    return -1;
  }
  if (input) d.AddRemap(input, Direction::Input);
  if (output) d.AddRemap(output, Direction::Output);
  return d.Start();
}

int CreateProcessWait(const char* command, bool clearLoaderVariables, const char** environment) {
  const pid_t pid = CreateProcessNoWait(command, clearLoaderVariables, nullptr, nullptr, environment);
  if (pid < 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace LinuxEx
