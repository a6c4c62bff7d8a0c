#pragma once

#include <exception>
#include <string>

// The exceptions of the XML-RPC transport. Callers tell connection failures (which drop the
// cached client and are retried on a new connection) from other failures by type, and read the
// fault code that decides the message shown to the user.
namespace XmlRpc {

// The transport's system error (socket, TLS) and its HTTP-level error.
constexpr int SystemError = -32400;
constexpr int TransportError = -32300;

class Exception : public std::exception {
 public:
  Exception(int faultCode, std::string why) : faultCode_(faultCode), why_(std::move(why)) {}
  ~Exception() override;
  const char* what() const noexcept override { return why_.c_str(); }
  virtual std::string why() const { return why_; }
  virtual int getFaultCode() const { return faultCode_; }

 private:
  int faultCode_;
  std::string why_;
};

class ConnectionException : public Exception {
 public:
  // statusCode: an HTTP status for HTTP failures, a code of the layer that threw otherwise.
  ConnectionException(int faultCode, std::string why, int statusCode)
      : Exception(faultCode, std::move(why)), statusCode_(statusCode) {}
  ~ConnectionException() override;
  int getStatusCode() const { return statusCode_; }

 private:
  int statusCode_;
};

}  // namespace XmlRpc
