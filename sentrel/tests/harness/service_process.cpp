#include "sentrel/tests/harness/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sentrel::harness {

namespace fs = std::filesystem;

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
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), bin);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = dir + "/stdout.txt";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && status_ < 0) Kill();
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ServiceProcess::Stop() {
  kill(pid_, SIGINT);
  return Wait();
}

void ServiceProcess::Kill() {
  kill(pid_, SIGKILL);
  int st = 0;
  if (waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string ServiceProcess::Output() const { return Slurp(dir_ + "/stdout.txt"); }

std::string ServiceProcess::OutputAndLog() const { return Output() + Slurp(dir_ + "/monitoring.log"); }

TempDir::TempDir(const std::string& prefix) {
  std::string t = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  path = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace sentrel::harness
