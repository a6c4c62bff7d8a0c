// The plain records a storage client is configured with and its directories and files carry.
// Copied by value; they own their texts and lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quarry {

// Milliseconds; 0 sets no time-out of its own.
struct OpsTimeouts {
  std::uint32_t readWriteTimeoutMs = 0;  // each read and write of a storage file
  std::uint32_t openCloseTimeoutMs = 0;  // opening, closing, listing, the operation listener
};

}  // namespace Quarry

namespace Network {

struct HttpProxySettings {
  std::string host;  // empty: no proxy
  std::uint16_t port = 0;
  std::string user;
  std::string password;
};

}  // namespace Network

namespace Quarry {

struct Settings {
  OpsTimeouts timeouts;
  Network::HttpProxySettings proxy;
};

// The storage front end: a host, or host ":" port; handed to the library as it stands.
struct EndpointConfig {
  std::string address;
};

struct EdgeSettings {
  std::string host;                  // may be empty
  std::uint32_t maxConnections = 0;  // 0 keeps the library's own limit
};

// The gateway's certificate checks; disabled with empty lists turns them off.
struct VrexAuthenticationSettings {
  bool enabled = false;
  std::vector<std::string> trustedCaFiles;
  std::vector<std::string> systemCaBuffers;
  std::vector<std::string> crlFiles;
};

}  // namespace Quarry
