#pragma once
// The library-wide settings and the agent home folder with its path helpers.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel_client/retry_policy.h"

namespace tessel {

using LogFunction = void (*)(const char* line, void* user);

struct Settings {
  std::string socketPath;  // empty: the default socket under the agent home
  std::string unitName;    // sent as X-Unit-Name, in the key-pair message and the readiness path
  bool verifyPeer = true;
  // Log sink and level are read by every transfer thread; atomics keep a late change safe.
  std::atomic<LogFunction> logFunction{nullptr};
  std::atomic<void*> logUser{nullptr};
  uint16_t handleLimit = 32;
  RetryPolicy defaultRetryPolicy{15000};
  std::atomic<int> logLevel{0};
  int64_t defaultTimeoutMs = 0;  // below 1: no limit
};

extern Settings GlobalSettings;

// The agent home: TESSEL_HOME with one trailing "/" dropped; the product default when that
// leaves nothing.
std::string GetHomePath();
std::string ConcatPath(const std::string& base, const std::string& relative);
// Up to and including the last "/"; the whole path when it has none.
std::string GetParentPath(const std::string& path);
std::vector<std::string> SplitPath(const std::string& path);
// Creates every missing folder named by a prefix that ends just before a "/"; 0 or -1.
[[nodiscard]] int MakeDirRecursively(const std::string& path);

}  // namespace tessel
