#pragma once

// The local control socket: a Unix-domain stream socket under /tmp that carries one framed
// command per connection, open only to this process's own user and root; and beside it the
// system-control datagram socket that ends the worker, open to the same users.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/sockets.h"

namespace Logging {

class LoggingManager;

// One accepted connection; receives wait in short steps and give up at the connection's
// deadline or when the worker is asked to stop.
class ControlConnection : public Pipe {
 public:
  ControlConnection(int fd, std::uint32_t deadline, const std::atomic<bool>* stop)
      : fd_(fd), deadline_(deadline), stop_(stop) {}
  ~ControlConnection() override;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  int GetHandle() override { return fd_; }
  bool Connect(unsigned) override { return fd_ >= 0; }
  void Disconnect() override;
  int Receive(void* buffer, std::size_t size, int timeout_ms) override;
  int Send(const void* data, std::size_t size, int unused) override;

 private:
  int fd_;
  std::uint32_t deadline_;  // GetTimeInMillisec at which the connection is given up
  const std::atomic<bool>* stop_;
};

class ControlSocket : public WaitableObject {
 public:
  // Creates the listening socket at path with mode 0600; a path already present is refused
  // unless it is a stale socket of this user that nobody serves.
  explicit ControlSocket(std::string path);
  ~ControlSocket() override;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  bool Listening() const { return fd_ >= 0; }
  int GetHandle() override { return fd_; }
  const std::string& Path() const { return path_; }
  // The pending connection, or null; a peer that is neither this user nor root is closed here.
  std::unique_ptr<ControlConnection> Accept(const std::atomic<bool>* stop);

 private:
  std::string path_;
  // Filled by the constructor's binding of fd_, so declared before it.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int fd_ = -1;
};

// The system-control socket: a Unix-domain datagram socket beside the control socket, mode
// 0600, whose "exit" datagram ends the worker. Every datagram carries its sender's credentials,
// and "exit" from neither this user nor root is refused with a self-trace line.
class SysControlSocket : public WaitableObject {
 public:
  explicit SysControlSocket(std::string path);
  ~SysControlSocket() override;
  SysControlSocket(const SysControlSocket&) = delete;
  SysControlSocket& operator=(const SysControlSocket&) = delete;

  bool Bound() const { return fd_ >= 0; }
  int GetHandle() override { return fd_; }
  // Reads one datagram: true when it holds "exit", its NUL and at least five bytes in all,
  // from this user or root.
  [[nodiscard]] bool ReadExit();

 private:
  std::string path_;
  // Filled by the constructor's binding of fd_, so declared before it.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int fd_ = -1;
};

// The system-control socket's path for a process: "/tmp/logging-syscontrol-<pid>.socket".
std::string SysControlSocketPath(std::uint32_t pid);

// The control socket's path for a process: "/tmp/logging-control-<pid>.socket".
std::string ControlSocketPath(std::uint32_t pid);

// Serves one pending connection: one request frame, one reply frame.
void HandleControl(LoggingManager& manager, ControlSocket& socket, const std::atomic<bool>* stop);
// Writes one reply frame; without a pipe nothing.
void SendResponse(Pipe* pipe, const std::string& text);

}  // namespace Logging
