/*
 * Provides Logging_GetTracer with a tracer that records errors and ignores plain trace calls.
 * Records sit in one process-wide list behind a mutex, so tests reset it between cases.
 */
#include "xml_rpc/testing/tracer_double.h"

#include <mutex>

#include "core/common/error.h"
#include "core/common/error_text.h"
#include "logging/logging.h"

namespace TracerDouble {
namespace {

// A function-local static is built on first use, so tracing during static initialisation works
// too.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
std::vector<Traced>& Recorded() {
  static std::vector<Traced> calls;
  return calls;
}

void AddRef(_log_tracer_t*) {}
int Release(_log_tracer_t*) { return 0; }
void Trace(_log_tracer_t*, const char*, int, std::uint16_t, std::uint16_t, const unsigned short*) {}
void TraceWithFields(_log_tracer_t*, const char*, int, std::uint16_t, std::uint16_t, const unsigned short*,
                     const _log_event_field*, int) {}
void TraceError(_log_tracer_t*, const char* channel, int level, const _log_error_t* error) {
  // The downcast relies on every traced error being a Common::Error.
  const auto& e = *static_cast<const Common::Error*>(error);
  Traced t{channel ? channel : "", level, e.Code(), Common::ToStdString(Common::FormatErrorMessage(e))};
  std::lock_guard<std::mutex> l(Lock());
  Recorded().push_back(std::move(t));
}

// Positional: the order must match the members of _log_tracer_t.
_log_tracer_t tracer = {AddRef, Release, Trace, TraceWithFields, TraceError};

}  // namespace

std::vector<Traced> Calls() {
  std::lock_guard<std::mutex> l(Lock());
  // Returns a copy made under the lock, so later traces do not change it.
  return Recorded();
}
void Reset() {
  std::lock_guard<std::mutex> l(Lock());
  Recorded().clear();
}

}  // namespace TracerDouble

extern "C" _log_tracer_t* Logging_GetTracer(void) { return &TracerDouble::tracer; }
