#pragma once

// Descriptors the worker can wait on: a UDP socket on 127.0.0.1, a Unix-domain stream socket
// used as a named pipe, and an anonymous pipe used to wake a waiting thread.

#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Logging {

class WaitableObject {
 public:
  virtual int GetHandle() = 0;
  virtual ~WaitableObject() = default;
};

class Socket : public WaitableObject {
 public:
  int GetHandle() override { return fd_; }
  ~Socket() override;

 protected:
  int fd_ = -1;
};

class UDPSocket : public Socket {
 public:
  UDPSocket();
  // Binds 127.0.0.1 at the first free port of [first, last); 0 when none is free.
  std::uint32_t Bind(std::uint32_t first, std::uint32_t last);
  long SendTo(const sockaddr_in& address, const void* data, std::size_t length);
  bool StartIo() { return true; }
  // One datagram into the socket's own buffer; 0 when nothing came.
  std::size_t GetData(const std::uint8_t** data, sockaddr_in* from);
  std::uint32_t GetPort() const { return port_; }

 private:
  std::uint32_t port_ = 0;
  std::uint8_t buffer_[65536];
  sockaddr_in from_{};
};

class Pipe : public WaitableObject {
 public:
  virtual bool Connect(unsigned timeout_ms) = 0;
  virtual void Disconnect() = 0;
  virtual int Receive(void* buffer, std::size_t size, int timeout_ms) = 0;
  virtual int Send(const void* data, std::size_t size, int unused) = 0;
};

class UnixPipe : public Pipe {
 public:
  UnixPipe(const char* name, bool server, int* error);
  ~UnixPipe() override;
  UnixPipe(const UnixPipe&) = delete;
  UnixPipe& operator=(const UnixPipe&) = delete;

  static void CreateAddr(sockaddr_un& address, const char* name);
  static std::string PathFor(const char* name);

  int GetHandle() override { return main_; }
  bool Connect(unsigned timeout_ms) override { return Connect(timeout_ms, nullptr); }
  bool Connect(unsigned timeout_ms, int* error);
  void Disconnect() override;
  int Receive(void* buffer, std::size_t size, int timeout_ms) override;
  int Send(const void* data, std::size_t size, int unused) override;

 private:
  int IoDescriptor() const { return server_ ? connection_ : main_; }

  bool server_;
  std::string name_;
  int main_ = -1;
  int connection_ = -1;
};

UnixPipe* CreateNamedPipe(const char* name);

struct SimplePipe {
  int read = -1;
  int write = -1;
};

void PipeLineReset(SimplePipe& pipe);
bool PipeLineCreate(SimplePipe& pipe);
void PipeLineClose(SimplePipe& pipe);
void PipeLineCloseReadEnd(SimplePipe& pipe);
void PipeLineCloseWriteEnd(SimplePipe& pipe);
bool PipeLineWrite(SimplePipe& pipe);

}  // namespace Logging
