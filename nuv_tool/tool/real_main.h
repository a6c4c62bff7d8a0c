#pragma once

#include "nuv_tool/tool/options.h"

// The tool's start-up and teardown around one interactive session. Exit codes: 0 after the
// session or the usage or version text, 1 for a bad command line, 99 when logging cannot start
// or an error escapes the session.
[[nodiscard]] int RealMain(int argc, char** argv);

// Starts the tool's logging in the folder the options choose: the product's logs folder, the
// given folder, or the current one. False after "Failed to initialize logging system" is shown.
[[nodiscard]] bool InitializeLogging(const NuvOptions& options);
