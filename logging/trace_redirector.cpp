/*
 * Holds one gate backend for the process and counts its users, so that it isn't deleted while an
 * event is passing through it. Create sets the count to 1 as the owner's share, a GetRedirector
 * that finds a backend adds one, and ReleaseRedirector takes one off and deletes the backend at
 * zero. A null from GetRedirector was not counted and needs no release.
 */
#include "logging/trace_redirector.h"

#include "logging/assert.h"
#include "logging/gate_backend.h"
#include "logging/manager.h"

namespace Logging {

TraceRedirector::~TraceRedirector() {
  if (usage_ != 0) AssertionFailed("TraceRedirectorUsage == 0", __FILE__, __LINE__);
  if (backend_ != nullptr) AssertionFailed("RedirectorBackend == 0", __FILE__, __LINE__);
}

int TraceRedirector::Create(std::uint32_t minPort, std::uint32_t maxPort, std::uint32_t targetPort) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (usage_ != 0) AssertionFailed("TraceRedirectorUsage == 0", __FILE__, __LINE__);
    if (backend_ != nullptr) AssertionFailed("RedirectorBackend == 0", __FILE__, __LINE__);
    if (usage_ != 0 || backend_ != nullptr) return 2;
  }
  // Configured without the mutex held: events that come meanwhile find no backend and are dropped
  // instead of waiting.
  auto* backend = new GateBackend(minPort, maxPort);
  const GateConfig config(targetPort, nullptr, nullptr, false);
  if (backend->SetConfig("trace-redirector", config) != 0) {
    GetLogger().LogTrace(2, "Unable to start trace redirector");
    delete backend;
    return 2;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  backend_ = backend;
  usage_ = 1;
  return 0;
}

GateBackend* TraceRedirector::GetRedirector() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (backend_ != nullptr) ++usage_;
  return backend_;
}

void TraceRedirector::ReleaseRedirector() {
  GateBackend* gone = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (backend_ == nullptr) return;
    --usage_;
    if (usage_ < 0) AssertionFailed("TraceRedirectorUsage >= 0", __FILE__, __LINE__);
    if (usage_ <= 0) {
      // Taken out under the mutex, so no later GetRedirector can return it, but deleted after the
      // mutex is released, so the destructor doesn't run with it held.
      gone = backend_;
      backend_ = nullptr;
      usage_ = 0;
    }
  }
  delete gone;
}

TraceRedirector& GetTraceRedirector() {
  // Never destroyed: asynchronous events may come from exit handlers.
  static auto* redirector = new TraceRedirector();
  return *redirector;
}

void RedirectEventAsync(LogEvent& event) {
  TraceRedirector& redirector = GetTraceRedirector();
  GateBackend* backend = redirector.GetRedirector();
  if (backend == nullptr) return;
  event.MarkAsync();
  backend->HandleEvent(event);
  redirector.ReleaseRedirector();
}

}  // namespace Logging
