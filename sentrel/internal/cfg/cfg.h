#pragma once
// The service's configuration file (monitoring.yaml in the unit's configuration folder).

#include <string>

#include "sentrel/internal/errors/err.h"

namespace sentrel::cfg {

struct Listen {
  std::string HTTP;  // host:port; an empty host means every local address
};

struct LogRetention {
  int MaxSize = 0;    // megabytes
  int OldCount = 0;   // rotated files kept
  int DaysCount = 0;  // age limit in days
};

struct Config {
  cfg::Listen Listen;
  cfg::LogRetention LogRetention;
  int ScanRetention = 0;  // 0: the flag decides
};

// Reads one YAML document; unknown keys are ignored, a value of the wrong type fails, an empty
// file fails. Then 0 values of maxSize, oldCount and daysCount become 1, 10 and 30.
Result<Config> Load(const std::string& path);
// The same from text (what Load decodes).
Result<Config> Parse(const std::string& yaml);

// The settings of development mode: 127.0.0.1:8890, retention 1/10/30, scanRetention 0.
Config DevConfig();

// dir joined with name as a cleaned file-system path (filepath.Join-like: duplicate
// separators, "." and ".." resolved); an empty dir gives the bare name.
std::string JoinPath(const std::string& dir, const std::string& name);

// The listen address check: host and port split at the last colon, the port a decimal
// number in 0..65535.
Err ValidateBindAddress(const std::string& addr);

}  // namespace sentrel::cfg
