/*
 * Plays a hung agent on a Unix socket: clients connect and send, but no reply is ever written. The
 * constructor binds the socket and starts one thread, which sits in poll and counts accepted
 * connections. The destructor wakes that thread through a pipe and joins it before releasing the
 * descriptors they share.
 */
#include "testpeers/agent/silent_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testpeers::agent {

struct SilentAgent::Impl {
  std::string path;
  int listener = -1;
  int wake[2] = {-1, -1};
  // Atomic because the thread increments it while callers read it through Connections().
  std::atomic<int> connections{0};
  std::thread thread;

  // One thread polls the listener, every connection and the wake pipe; it reads what comes
  // and answers nothing.
  void Run() {
    std::vector<int> open;
    for (;;) {
      // Slot 0 is the wake pipe and slot 1 the listener, so the read loop below starts at 2.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          open.push_back(fd);
          ++connections;
        }
      }
      std::vector<int> still;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          still.push_back(fds[i].fd);
          continue;
        }
        char buffer[4096];
        // Zero means the peer closed and a negative result an error; both drop the descriptor.
        // Input beyond 4096 bytes makes the next poll return at once.
        if (::read(fds[i].fd, buffer, sizeof buffer) > 0) {
          still.push_back(fds[i].fd);
        } else {
          ::close(fds[i].fd);
        }
      }
      open = std::move(still);
    }
    for (int fd : open) ::close(fd);
  }
};

SilentAgent::SilentAgent(const std::string& home) : d_(std::make_unique<Impl>()) {
  d_->path = home + "/var/run/tessel/tessel.sock";
  std::filesystem::create_directories(std::filesystem::path(d_->path).parent_path());
  // A socket file left by an earlier run would make bind fail.
  std::filesystem::remove(d_->path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // throw.
  if (d_->path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + d_->path);
  std::memcpy(address.sun_path, d_->path.c_str(), d_->path.size() + 1);
  d_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d_->listener < 0 || ::bind(d_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(d_->listener, 16) != 0 || ::pipe2(d_->wake, O_CLOEXEC) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    if (d_->listener >= 0) ::close(d_->listener);
    throw std::runtime_error("cannot listen at " + d_->path + ": " + reason);
  }
  d_->thread = std::thread([this] { d_->Run(); });
}

SilentAgent::~SilentAgent() {
  const char stop = 1;
  (void)!::write(d_->wake[1], &stop, 1);
  d_->thread.join();
  ::close(d_->listener);
  ::close(d_->wake[0]);
  ::close(d_->wake[1]);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(d_->path, ignored);
}

std::string SilentAgent::SocketPath() const { return d_->path; }

int SilentAgent::Connections() const { return d_->connections.load(); }

}  // namespace testpeers::agent
