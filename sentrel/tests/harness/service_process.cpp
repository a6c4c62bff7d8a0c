/*
 * Runs a program as a child process for tests and gives them what they need to judge it. The
 * constructor spawns the child with its output going to files in the working folder, and the
 * output readers reread those files from disk. Wait, Stop and Kill share the pid and one cached
 * status, where a negative status means the child has not been reaped yet. Separate from that are
 * a small HTTP caller and a switch into a private network namespace, which has to come before the
 * children that should live in it.
 */
#include "sentrel/tests/harness/service_process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sentrel::harness {

// A file that does not exist reads as an empty string, so callers need not check whether the child
// has created it yet.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Http::Http() : client_(*httpx::NewClient()) {}

Reply Http::Call(int port, const std::string& method, const std::string& target, const std::string& body,
                 const std::string& token) {
  auto url = httpx::Url::Parse("http://127.0.0.1:" + std::to_string(port) + target);
  if (!url) return {-1, url.error().Text()};
  httpx::Request r =
      httpx::NewRequest(method, *url, body.empty() ? nullptr : std::make_shared<const std::string>(body));
  if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
  if (!body.empty()) r.header.Set("Content-Type", "application/json");
  auto resp = client_->Do(r);
  if (!resp) return {-1, resp.error().Text()};
  auto text = httpx::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end; the read's own error is what counts
  // If reading the body fails, the status is kept and the body is empty; -1 is only for calls that
  // got no response.
  return {resp->status, text ? *text : ""};
}

ServiceProcess::ServiceProcess(const std::string& bin, const std::string& dir, std::vector<std::string> env,
                               std::vector<std::string> args)
    : dir_(dir) {
  env.push_back("PATH=/usr/bin:/bin");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so nothing may be added to it from here until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), bin);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order and before the exec: a relative bin is therefore looked up from dir.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && status_ < 0) Kill();
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the cached status.
  if (status_ >= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

namespace {

// Whether the process has a handler for the signal (the mask "SigCgt" of /proc/PID/status).
bool Catches(pid_t pid, int sig) {
  // Signal n is bit n-1 of the hexadecimal mask: for SIGINT (2), 4002 shifted right by 1 is 2001,
  // whose lowest bit is set.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

}  // namespace

int ServiceProcess::Stop(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Waiting a little at a time also notices a process that ended on its own.
  while (!Catches(pid_, SIGINT) && Wait(std::chrono::milliseconds(10)) < 0 && std::chrono::steady_clock::now() < end) {
  }
  if (status_ >= 0) return status_;
  // Sent even if the deadline passed without a handler appearing; the Wait below then has its own
  // default limit on top.
  kill(pid_, SIGINT);
  return Wait();
}

void ServiceProcess::Kill() {
  kill(pid_, SIGKILL);
  int st = 0;
  if (waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string ServiceProcess::Output() const { return Slurp(dir_ + "/stdout.txt"); }

std::string ServiceProcess::Errors() const { return Slurp(dir_ + "/stderr.txt"); }

std::string ServiceProcess::OutputAndLog() const { return Output() + Errors() + Slurp(dir_ + "/monitoring.log"); }

bool ServiceProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int CountOf(const std::string& text, std::string_view needle) {
  int n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

namespace {
bool WriteFile(const char* path, const std::string& s) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write is a failure and is not
  // continued.
  bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  ::close(fd);
  return ok;
}
}  // namespace

bool EnterPrivateNetwork() {
  // Read before unshare, because in a new user namespace without a map these calls return the
  // overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the privilege for a network namespace alone, a user namespace grants it; this needs
    // a process that is still single-threaded.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // An unprivileged process may write gid_map only after setgroups is denied.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
    if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // Added to the flags just read, so that the others stay as they were.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace sentrel::harness
