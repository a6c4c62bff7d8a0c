// A peer that listens at a path, takes one connection and then does only what a test does
// with its socket: by itself it reads nothing and answers nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace XpcTest {

class SilentPeer {
 public:
  explicit SilentPeer(const std::string& path) {
    unlink(path.c_str());
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (bind(listening_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listening_, 1) == 0)
      path_ = path;
  }
  ~SilentPeer() {
    if (fd_ >= 0) close(fd_);
    if (listening_ >= 0) close(listening_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Empty when it could not listen.
  const std::string& Path() const { return path_; }
  // The socket of the client that connected (it connects before it is taken), or -1.
  int Accept() {
    if (fd_ < 0 && listening_ >= 0) fd_ = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_;
  }

 private:
  std::string path_;
  int listening_ = -1;
  int fd_ = -1;
};

}  // namespace XpcTest
