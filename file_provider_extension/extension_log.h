// The extension's one log: every message goes to the system log at debug or error level,
// under the process's subsystem and the category "FileProvider". The handle is made once
// for the process, however many threads ask for it first.
#pragma once

#include <exception>
#include <string>

namespace Tandrel {

class ProcessLog {
 public:
  ProcessLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  void Debug(const std::string& message) const;
  void Error(const std::string& message) const;
  const std::string& Subsystem() const { return subsystem_; }
  const std::string& Category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

const ProcessLog& GetProcessLog();

inline void LogDebug(const std::string& message) { GetProcessLog().Debug(message); }
inline void LogError(const std::string& message) { GetProcessLog().Error(message); }

// Logs an exception that nobody caught, with the stack where it was seen.
void HandleException(std::exception_ptr exception);
// What the library does when it is loaded: says so, and makes HandleException see every
// uncaught exception before the process takes its normal course (it ends).
void OnExtensionLoaded();

}  // namespace Tandrel
