#pragma once

// Turns asynchronous events into gate packets to this process's own receiver, so that a thread
// that may hold a lock never enters the delivery path.

#include <cstdint>
#include <memory>
#include <mutex>

namespace Logging {

class GateBackend;
class LogEvent;

class TraceRedirector {
 public:
  ~TraceRedirector();
  // A gate without filter from [minPort, maxPort) to 127.0.0.1:targetPort; 0, or 2 on failure.
  int Create(std::uint32_t minPort, std::uint32_t maxPort, std::uint32_t targetPort);
  GateBackend* GetRedirector();
  void ReleaseRedirector();

 private:
  std::mutex mutex_;
  GateBackend* backend_ = nullptr;
  std::int64_t usage_ = 0;
};

TraceRedirector& GetTraceRedirector();
// The manager's asynchronous delivery: through the redirector, or dropped without one.
void RedirectEventAsync(LogEvent& event);

}  // namespace Logging
