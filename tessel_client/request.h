#pragma once
// One request to the agent and its reply, as every agent request passes through them.

#include <cstdint>
#include <string>
#include <vector>

#include "tessel_client/retry_policy.h"

namespace tessel {

// Called during a transfer; setting *abort ends it as aborted.
using ProgressCallback = void (*)(int64_t dl_total, int64_t dl_now, int64_t ul_total, int64_t ul_now, uint8_t* abort,
                                  void* user);

struct JexRequest {
  std::string method;
  std::string path;                  // joined to the location; may carry a query
  std::vector<std::string> headers;  // complete lines, sent in order
  std::string body;                  // ignored for GET
  std::string user, password;
  RetryPolicy retryPolicy;
  int64_t timeoutMs = 0;  // 0 or less: the library default
  ProgressCallback progress = nullptr;
  void* progressUser = nullptr;
  bool useSocket = false;
};

struct JexResponse {
  uint32_t status = 0;
  std::string requestText;  // method, blank, path
  std::string body;
  std::vector<std::string> headers;  // as received, status and closing empty line included
  int64_t retryAfterMs = 0;

  // A status outside 200 to 299 becomes a JexErrorException built from this reply.
  void ThrowIfFailed() const;
};

}  // namespace tessel
