#pragma once

#include <cstddef>
#include <string>

#include "xml_rpc/transport/connection.h"

namespace XmlRpc {

// HTTP/1.1 over one connection; persistent connections stay open between requests.
class HttpProtocol {
 public:
  // Bounds on what a peer can make us hold.
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  explicit HttpProtocol(TcpIpConnection* connection) : connection_(connection) {}
  void setUserAgent(const std::string& agent) { userAgent_ = agent; }
  void setPersistent(bool persistent) { persistent_ = persistent; }
  bool isPersistent() const { return persistent_; }
  const std::string& getUserAgent() const { return userAgent_; }
  TcpIpConnection* getConnection() const { return connection_; }

 private:
  TcpIpConnection* connection_;
  std::string userAgent_;
  bool persistent_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpProtocol* protocol) : protocol_(protocol) {}

  // Posts body to resource and returns the reply body of a 200 answer. Opens the connection
  // when it is closed. Any other status, a malformed or oversized answer and every connection
  // failure throw ConnectionException; the connection is then closed.
  std::string msgPOST(const std::string& body, const std::string& type, const std::string& resource);

 private:
  std::string exchange(const std::string& request, bool& keepOpen);

  HttpProtocol* protocol_;
};

}  // namespace XmlRpc
