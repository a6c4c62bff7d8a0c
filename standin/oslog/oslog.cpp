#include "standin/oslog/oslog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace OsLog {
namespace {

std::mutex& SinkMutex() {
  static auto* m = new std::mutex;  // outlives static destruction: logging may happen late
  return *m;
}

std::shared_ptr<Sink>& CurrentSink() {
  static auto* s = new std::shared_ptr<Sink>;
  return *s;
}

int Priority(Level level) {
  switch (level) {
    case Level::Debug:
      return LOG_DEBUG;
    case Level::Info:
      return LOG_INFO;
    case Level::Default:
      return LOG_NOTICE;
    case Level::Error:
      return LOG_ERR;
    case Level::Fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

void Log(Level level, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> l(SinkMutex());
    sink = CurrentSink();
  }
  if (sink && *sink) {
    (*sink)(level, line);
    return;
  }
  // "%s": the line may hold a peer's path, which must never be read as a format.
  syslog(LOG_USER | Priority(level), "%s", line);
}

void SetSinkForTesting(Sink sink) {
  auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> l(SinkMutex());
  CurrentSink() = std::move(next);
}

}  // namespace OsLog
