/*
 * Sends messages to the system log and makes an uncaught exception leave its text and stack there
 * before the process ends. OnExtensionLoaded installs OnTerminate once and keeps the handler that
 * was there before. On termination OnTerminate logs through HandleException and then passes
 * control to that earlier handler.
 */
#include "file_provider_extension/extension_log.h"

#include <execinfo.h>
#include <stdlib.h>

#include <mutex>

#include "standin/oslog/oslog.h"

namespace Tandrel {
namespace {

std::terminate_handler previous_terminate = nullptr;

void OnTerminate() {
  HandleException(std::current_exception());
  if (previous_terminate) previous_terminate();
  // Reached when there was no earlier handler or it returned; a terminate handler must not return.
  abort();
}

}  // namespace

void ProcessLog::Debug(const std::string& message) const {
  // "%s": messages carry names and paths from peers, never to be read as a format.
  OsLog::Log(OsLog::Level::Debug, "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message.c_str());
}

void ProcessLog::Error(const std::string& message) const {
  OsLog::Log(OsLog::Level::Error, "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message.c_str());
}

const ProcessLog& GetProcessLog() {
  // Never destroyed: threads of the queues may still log while the process ends.
  static const ProcessLog* log = new ProcessLog(TANDREL_EXTENSION_BUNDLE_ID, "FileProvider");
  return *log;
}

void HandleException(std::exception_ptr exception) {
  std::string what = "(no exception)";
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "(an exception of unknown type)";
    }
  }
  LogError("Uncaught exception: " + what);
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string stack;
  // Null when memory runs out; the stack is then logged empty. The strings share one block with
  // the array, so one free releases them all.
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) stack += std::string(i ? "\n" : "") + symbols[i];
    free(symbols);
  }
  LogError("Stack trace: " + stack);
}

void OnExtensionLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    LogDebug("FileProviderExtension loaded");
    previous_terminate = std::set_terminate(OnTerminate);
  });
}

}  // namespace Tandrel
