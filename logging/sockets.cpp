/*
 * Wraps Linux descriptors for loopback datagrams, a local stream connection and a wake-up pipe.
 * The sockets are non-blocking, so waiting is done by polling: an operation is tried, the elapsed
 * time compared with the timeout, and the thread put to sleep for 20 ms before the next try. A
 * server pipe listens on one descriptor and exchanges data on the one it accepted, while a client
 * uses a single descriptor for both, so a server has to accept before it can transfer anything. A
 * descriptor of -1 means closed throughout.
 */
#include "logging/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/platform.h"

namespace Logging {

namespace {

// Adds the flag to those already set. When the flags cannot be read, the descriptor is left as it
// was.
void MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Each microsecond part is cut to milliseconds on its own, so the result can be off by almost one:
// from 1 s 999900 us to 2 s 100 us it is 1000 + 0 - 999 = 1, though only 0.2 ms went by.
long long ElapsedMs(const timeval& start) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000 + now.tv_usec / 1000 - start.tv_usec / 1000;
}

// Takes the descriptor by reference and marks it closed, so a second call does nothing and cannot
// close a number the system has since given to someone else.
void CloseEnd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Socket::~Socket() { CloseEnd(fd_); }

UDPSocket::UDPSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ >= 0) MakeNonBlocking(fd_);
}

std::uint32_t UDPSocket::Bind(std::uint32_t first, std::uint32_t last) {
  if (fd_ < 0) return 0;
  // The upper bound is exclusive: Bind(5000, 5003) tries 5000, 5001 and 5002. The second condition
  // stops before a port number would wrap in the 16-bit cast.
  for (std::uint32_t port = first; port < last && port <= 0xFFFF; ++port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      port_ = port;
      return port;
    }
  }
  return 0;
}

long UDPSocket::SendTo(const sockaddr_in& address, const void* data, std::size_t length) {
  return sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

// The socket does not block, so an empty queue gives 0, as do an error and an empty datagram; the
// outputs are then left untouched. On success the data pointer refers to the socket's own buffer
// and holds only until the next call.
std::size_t UDPSocket::GetData(const std::uint8_t** data, sockaddr_in* from) {
  socklen_t size = sizeof(from_);
  const ssize_t got = recvfrom(fd_, buffer_, sizeof(buffer_), 0, reinterpret_cast<sockaddr*>(&from_), &size);
  if (got <= 0) return 0;
  *data = buffer_;
  if (from != nullptr) *from = from_;
  return static_cast<std::size_t>(got);
}

std::string UnixPipe::PathFor(const char* name) { return std::string("/tmp/") + name + ".socket"; }

void UnixPipe::CreateAddr(sockaddr_un& address, const char* name) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::string path = PathFor(name);
  // The array was zeroed above and at most 103 bytes are copied, so the path stays terminated; a
  // longer one is cut.
  std::strncpy(address.sun_path, path.c_str(), 103);
}

UnixPipe::UnixPipe(const char* name, bool server, int* error) : server_(server), name_(name) {
  if (error != nullptr) *error = 0;
  main_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (main_ < 0) {
    if (error != nullptr) *error = errno;
    return;
  }
  MakeNonBlocking(main_);
  if (!server_) return;
  sockaddr_un address{};
  CreateAddr(address, name);
  // Two bytes for the address family plus the path without its terminator: "/tmp/a.socket" has 13
  // characters and gives 15. Connect computes the length the same way, and the two must agree for
  // a client to find the server.
  const socklen_t length = static_cast<socklen_t>(std::strlen(address.sun_path) + 2);
  if (bind(main_, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(main_, 1) != 0) {
    if (error != nullptr) *error = errno;
  }
}

// Only the server removes the socket file; a client that goes away leaves it for others to connect
// to.
UnixPipe::~UnixPipe() {
  CloseEnd(connection_);
  CloseEnd(main_);
  if (server_) unlink(PathFor(name_.c_str()).c_str());
}

// The caller owns the returned pipe.
UnixPipe* CreateNamedPipe(const char* name) { return new UnixPipe(name, true, nullptr); }

// A server drops its current client and makes a single accept attempt, whatever the timeout. A
// client tries at least once and repeats until the timeout has passed. The return value decides:
// after a late success the error output still holds the last failed try.
bool UnixPipe::Connect(unsigned timeout_ms, int* error) {
  if (server_) {
    CloseEnd(connection_);
    connection_ = accept4(main_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection_ < 0 && error != nullptr) *error = errno;
    return connection_ >= 0;
  }
  sockaddr_un address{};
  CreateAddr(address, name_.c_str());
  const socklen_t length = static_cast<socklen_t>(std::strlen(address.sun_path) + 2);
  timeval start{};
  gettimeofday(&start, nullptr);
  for (;;) {
    // EISCONN means that an earlier call already connected this socket, which counts as success.
    if (connect(main_, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EISCONN) {
      return true;
    }
    if (error != nullptr) *error = errno;
    if (ElapsedMs(start) > static_cast<long long>(timeout_ms)) return false;
    Sleep(20);
  }
}

void UnixPipe::Disconnect() {
  if (server_) CloseEnd(connection_);
}

// Returns as soon as some bytes arrive, not when the buffer is full. End of stream and read errors
// are retried like missing data and end in 0 after the timeout. With 50 ms the tries come at about
// 0, 20, 40 and 60 ms, and the last one gives up.
int UnixPipe::Receive(void* buffer, std::size_t size, int timeout_ms) {
  const int fd = IoDescriptor();
  if (fd < 0) return 0;
  timeval start{};
  gettimeofday(&start, nullptr);
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got > 0) return static_cast<int>(got);
    if (ElapsedMs(start) > timeout_ms) return 0;
    Sleep(20);
  }
}

// Makes one write and may take only part of the data, so callers compare the result with the size.
// An error or a full socket buffer gives 0.
int UnixPipe::Send(const void* data, std::size_t size, int) {
  const int fd = IoDescriptor();
  if (fd < 0) return 0;
  const ssize_t written = write(fd, data, size);
  return written > 0 ? static_cast<int>(written) : 0;
}

// Forgets the descriptors without closing them; an open pipe needs PipeLineClose instead.
void PipeLineReset(SimplePipe& pipe) {
  pipe.read = -1;
  pipe.write = -1;
}

bool PipeLineCreate(SimplePipe& pipe) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read = ends[0];
  pipe.write = ends[1];
  return true;
}

void PipeLineClose(SimplePipe& pipe) {
  CloseEnd(pipe.read);
  CloseEnd(pipe.write);
}

void PipeLineCloseReadEnd(SimplePipe& pipe) { CloseEnd(pipe.read); }
void PipeLineCloseWriteEnd(SimplePipe& pipe) { CloseEnd(pipe.write); }

// One byte is enough to make the read end readable and so wake a thread waiting on it.
bool PipeLineWrite(SimplePipe& pipe) {
  const char one = 1;
  return pipe.write >= 0 && write(pipe.write, &one, 1) == 1;
}

}  // namespace Logging
