#pragma once
// The log file's set-up, where the program starts: the logger below every other layer knows
// nothing of the configuration; the program hands it the file and the threshold.

#include <string>

#include "sentrel/internal/cfg/cfg.h"
#include "sentrel/internal/errors/err.h"

namespace sentrel::log {

// Sets up the root logger: threshold debug when verbose, else info; standard output always;
// with a non-empty path also the rotating file (the path's folder must exist).
[[nodiscard]] Err InitLog(const std::string& path, const cfg::LogRetention& retention, bool verbose);

}  // namespace sentrel::log
