/*
 * Runs the tool from command line to exit code. Options are parsed first, and help or version text
 * ends the run before any logging starts. Otherwise the console, the tool's log, the archive
 * runtime and SSL are brought up in that order, and the engine then runs the session. An exception
 * caught on the way is shown on the console, logged if the log is running, and turned into the
 * fatal exit code.
 */
#include "nuv_tool/tool/real_main.h"

#include <exception>
#include <memory>

#include "core/common/error_text.h"
#include "core/network/ssl/ssl_context.h"
#include "nuv_tool/log/nuv_line.h"
#include "nuv_tool/log/nuv_log.h"
#include "nuv_tool/tool/nuv_repl_engine.h"
#include "repl_ui/basic.h"
#include "standin/strata3/adapter/strata3_adapter.h"

namespace {

constexpr int kBadCommandLine = 1;
constexpr int kFatal = 99;

// The console line was shown already; what is left is the log, while there is one.
int Fatal(bool loggingStarted) {
  if (loggingStarted) NuvLog::Shutdown();
  return kFatal;
}

}  // namespace

bool InitializeLogging(const NuvOptions& options) {
  NuvLog::LogDirMode mode = NuvLog::CurrentFolder;
  std::string folder = ".";
  if (options.productLogs) {
    mode = NuvLog::ProductLogsFolder;
    // The mode alone picks the product's folder, so no path goes with it. This choice is tested
    // before a given folder.
    folder.clear();
  } else if (!options.logDirectory.empty()) {
    mode = NuvLog::GivenFolder;
    folder = Common::ToStdString(options.logDirectory);
  }
  if (!NuvLog::Initialize(options.verbose, folder, mode)) {
    ReplUi::Basic::Error("Failed to initialize logging system");
    return false;
  }
  return true;
}

int RealMain(int argc, char** argv) {
  // Outlives everything below, so the archive runtime is torn down on every way out.
  Strata3::ApplicationPylonInitializer pylon(argc, argv);
  // Declared outside the try block so that the handlers can still read loggingStarted.
  NuvOptions options;
  bool loggingStarted = false;
  try {
    if (!ParseCommandLine(argc, argv, options)) return kBadCommandLine;
    if (options.showHelp) {
      DisplayHelp();
      return 0;
    }
    if (options.showVersion) {
      DisplayVersion();
      return 0;
    }
    // Comes before logging, whose failure message is shown through this console layer.
    ReplUi::Basic::Initialize(options.quiet);
    if (!InitializeLogging(options)) return kFatal;
    // Set only after success: from here on the handlers may write events and must shut the log
    // down.
    loggingStarted = true;
    pylon.InitializeLogging();
    NUV_EVENT(Information, "PYLON logging initialized");
    (void)Strata3_StartPylonEventloop();  // it only marks the runtime ready
    NUV_EVENT(Information, "PYLON event loop started");
    Ostro::Ssl::Initialize();
    NUV_EVENT(Information, "SSL library initialized");

    NUV_EVENT(Information, "Starting REPL mode");
    // Held by pointer so that it can be destroyed at a chosen point, after the log is shut down.
    auto engine = std::make_unique<NuvReplEngine>(options);
    engine->Run();
    NUV_EVENT(Information, "REPL session ended");
    (void)NuvLog::FinalizeReport(".");
    NuvLog::Shutdown();
    // Wipes what is left of the session's certificate files.
    engine.reset();
    return 0;
  } catch (const Common::Error& error) {
    // Unwinding has already destroyed the engine here, so on this path it goes before the log
    // does.
    ReplUi::Basic::Error(Common::ToStdString(error));
    if (loggingStarted) NUV_EVENT(Error, "Fatal error: " << error);
    return Fatal(loggingStarted);
  } catch (const std::exception& error) {
    ReplUi::Basic::Error(error);
    if (loggingStarted) NUV_EVENT(Error, "Unexpected exception: " << error.what());
    return Fatal(loggingStarted);
  } catch (...) {
    ReplUi::Basic::Error("Unknown exception occurred");
    if (loggingStarted) NUV_EVENT(Error, "Unknown exception occurred");
    return Fatal(loggingStarted);
  }
}
