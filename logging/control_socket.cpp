/*
 * Binds two Unix-domain sockets, checks which user is talking on them, and turns one framed
 * request into a command. Both socket classes set up through BindPrivateSocket and clean up
 * through RemoveOwnPath, linked by the device and inode recorded at binding. HandleControl accepts
 * a connection, reads marker, length and command text in that order, then hands the text to
 * HandleCommand together with the connection. The sockets are non-blocking, so Accept and ReadExit
 * return at once when nothing is pending.
 */
#include "logging/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/byte_order.h"
#include "logging/assert.h"
#include "logging/commands.h"
#include "logging/manager.h"
#include "logging/platform.h"

namespace Logging {

namespace {

// Covers the whole connection, not each read: one accepted at 10000 ms is given up at 13000 ms
// however many reads it needs.
constexpr std::uint32_t kConnectionBudgetMs = 3000;

bool FillAddress(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a 108-byte sun_path the longest accepted path has 107
  // characters.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A socket file of this user that refuses connections: left by a process that has ended.
bool StaleOwnSocket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return false;
  sockaddr_un address{};
  if (!FillAddress(address, path)) return false;
  // A stream probe serves for both socket types: a live datagram socket answers with a type
  // mismatch, not ECONNREFUSED, and so is not taken for stale.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // The errno test comes before close, which may overwrite it.
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

// A Unix-domain socket of the given type at path, mode 0600; -1 when the path is taken (other
// than by a stale socket of this user) or the socket cannot be made. Bound inside a private
// folder, given its mode there and only then linked into place, so that nobody ever sees the
// socket with wider rights, and an existing path is never replaced.
int BindPrivateSocket(const std::string& path, int type, dev_t& device, ino_t& inode) {
  sockaddr_un address{};
  if (!FillAddress(address, path)) return -1;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!StaleOwnSocket(path)) return -1;
    ::unlink(path.c_str());
  }
  char folder[] = "/tmp/logging-control-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return -1;
  const std::string temporary = std::string(folder) + "/s";
  sockaddr_un temporaryAddress{};
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // link fails if path exists, which settles a race between two processes. It also needs path to
  // be on the same file system as /tmp. Both names share one inode, so removing the temporary one
  // leaves the socket reachable through path.
  bool ok = fd >= 0 && FillAddress(temporaryAddress, temporary) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof(temporaryAddress)) == 0 &&
            ::chmod(temporary.c_str(), 0600) == 0 && ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  ::rmdir(folder);
  struct stat mine {};
  ok = ok && ::lstat(path.c_str(), &mine) == 0 && (type != SOCK_STREAM || ::listen(fd, 1) == 0);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    // The inode is non-zero only if the link was made and lstat succeeded, so a path that someone
    // else holds is left alone.
    if (mine.st_ino != 0) ::unlink(path.c_str());
    return -1;
  }
  device = mine.st_dev;
  inode = mine.st_ino;
  return fd;
}

// Only the file this process made goes; one put there by someone else stays.
void RemoveOwnPath(const std::string& path, dev_t device, ino_t inode) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) ::unlink(path.c_str());
}

bool AllowedUser(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

std::string ControlSocketPath(std::uint32_t pid) { return "/tmp/logging-control-" + std::to_string(pid) + ".socket"; }

ControlSocket::ControlSocket(std::string path)
    : path_(std::move(path)), fd_(BindPrivateSocket(path_, SOCK_STREAM, device_, inode_)) {}

ControlSocket::~ControlSocket() {
  // Without a descriptor the constructor did not get the path, so there is nothing of its own to
  // remove.
  if (fd_ < 0) return;
  ::close(fd_);
  RemoveOwnPath(path_, device_, inode_);
}

std::string SysControlSocketPath(std::uint32_t pid) {
  return "/tmp/logging-syscontrol-" + std::to_string(pid) + ".socket";
}

SysControlSocket::SysControlSocket(std::string path)
    : path_(std::move(path)), fd_(BindPrivateSocket(path_, SOCK_DGRAM, device_, inode_)) {
  const int on = 1;
  // Without this option ReadExit would find no sender and refuse every datagram, so a failure here
  // undoes the binding and leaves Bound() false.
  if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    ::close(fd_);
    RemoveOwnPath(path_, device_, inode_);
    fd_ = -1;
  }
}

SysControlSocket::~SysControlSocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  RemoveOwnPath(path_, device_, inode_);
}

bool SysControlSocket::ReadExit() {
  if (fd_ < 0) return false;
  char data[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{data, sizeof(data)};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  // Also covers -1, when no datagram is waiting.
  if (got < 5) return false;
  const auto size = static_cast<std::size_t>(got);
  // A length of 4 within at least 5 bytes proves a NUL at index 4: "exit" without its NUL and
  // "exits" both fail, while bytes after the NUL are ignored.
  if (::strnlen(data, size) != 4 || std::memcmp(data, "exit", 4) != 0) return false;
  // The kernel attaches the sender's credentials to every datagram once SO_PASSCRED is on.
  const ucred* sender = nullptr;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS) {
      sender = reinterpret_cast<const ucred*>(CMSG_DATA(part));
    }
  }
  if (sender == nullptr || !AllowedUser(sender->uid)) {
    GetLogger().LogTrace(2, "System control datagram refused: user %u",
                         sender != nullptr ? static_cast<unsigned>(sender->uid) : ~0u);
    return false;
  }
  return true;
}

std::unique_ptr<ControlConnection> ControlSocket::Accept(const std::atomic<bool>* stop) {
  if (fd_ < 0) return nullptr;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  ucred peer{};
  socklen_t size = sizeof(peer);
  // The call's result is tested first because a failure leaves peer.uid at 0, which AllowedUser
  // would accept as root.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !AllowedUser(peer.uid)) {
    GetLogger().LogTrace(2, "Control connection refused: user %u", static_cast<unsigned>(peer.uid));
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ControlConnection>(fd, GetTimeInMillisec() + kConnectionBudgetMs, stop);
}

ControlConnection::~ControlConnection() { Disconnect(); }

void ControlConnection::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns as soon as some bytes arrive, possibly fewer than size, so callers compare the count.
// The timeout argument is ignored in favour of the connection's deadline.
int ControlConnection::Receive(void* buffer, std::size_t size, int) {
  if (fd_ < 0 || size == 0) return 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got > 0) return static_cast<int>(got);
    if (got == 0 && size != 0) {
      // The peer has closed: nothing more will come.
      return 0;
    }
    if (stop_ != nullptr && stop_->load(std::memory_order_acquire)) return 0;
    const std::uint32_t now = GetTimeInMillisec();
    // The signed difference survives the 32-bit clock wrapping: with the deadline at 2000 and now
    // 100 ms before the wrap, it gives 2100 ms left, where a plain comparison would report expiry.
    if (static_cast<std::int32_t>(deadline_ - now) <= 0) return 0;
    // Waits at most 20 ms, or less near the deadline, so that a stop request is noticed soon.
    pollfd wait{fd_, POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(std::min<std::uint32_t>(20, deadline_ - now)));
  }
}

int ControlConnection::Send(const void* data, std::size_t size, int) {
  if (fd_ < 0) return 0;
  // MSG_NOSIGNAL turns a peer that has gone into a return of 0 instead of a SIGPIPE that could end
  // the process.
  const ssize_t written = ::send(fd_, data, size, MSG_NOSIGNAL);
  return written > 0 ? static_cast<int>(written) : 0;
}

void SendResponse(Pipe* pipe, const std::string& text) {
  if (pipe == nullptr) return;
  // The length counts the NUL: "ok" is announced as 3 and makes a frame of 8 + 4 + 3 = 15 bytes.
  const std::uint32_t length = static_cast<std::uint32_t>(text.size() + 1);
  std::uint8_t size[4];
  Common::EncodeFixed32(size, length);
  if (pipe->Send("Log-mcsg", 8, 0) <= 0) return;
  if (pipe->Send(size, 4, 0) <= 0) return;
  pipe->Send(text.c_str(), text.size() + 1, 0);
}

void HandleControl(LoggingManager& manager, ControlSocket& socket, const std::atomic<bool>* stop) {
  // Owning the connection here closes it on every return below.
  std::unique_ptr<ControlConnection> connection = socket.Accept(stop);
  if (!connection) return;
  char head[8];
  for (;;) {
    const int got = connection->Receive(head, sizeof(head), 3000);
    // Zero means the peer closed, the deadline passed or a stop was requested.
    if (got <= 0) return;
    if (got < 8) continue;
    if (std::memcmp(head, "Nop--Nop", 8) == 0) return;
    if (std::memcmp(head, "Log-mcsg", 8) == 0) break;
  }
  std::uint8_t size[4];
  if (connection->Receive(size, sizeof(size), 3000) < 4) return;
  const std::uint32_t numBytes = Common::DecodeFixed32(size);
  char command[256];
  // At most 255 bytes are accepted, and the check precedes the read that trusts this length.
  if (numBytes >= sizeof(command)) {
    AssertionFailed("numBytes < sizeof(command)", "logging/static/control", __LINE__);
    return;
  }
  const int got = numBytes == 0 ? 0 : connection->Receive(command, numBytes, 3000);
  if (got != static_cast<int>(numBytes)) return;
  // The text ends at its first NUL or at numBytes, so "ping" works with or without a terminator.
  const std::string line(command, ::strnlen(command, numBytes));
  std::string reply;
  HandleCommand(manager, connection.get(), reply, line);
}

}  // namespace Logging
