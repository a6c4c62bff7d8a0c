#pragma once
// Shared by the storage client's tests: a sink that keeps the storage client's events, and a
// storage server fixture whose client runs on a coroutine of the fixture's process.

#include <string>
#include <vector>

#include "core/common/events.h"
#include "core/common/string.h"

namespace QuarryTesting {

struct Recorded {
  Common::EventLevel level;
  unsigned int module;
  unsigned int code;
  std::string text;
};

class EventRecorder : public Common::TraceLogic {
 public:
  EventRecorder() { Common::AddTraceLogic(*this); }
  ~EventRecorder() override { Common::RemoveTraceLogic(*this); }
  void Trace(Common::EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) override {
    std::string narrow;
    if (text != nullptr) (void)Common::ConvertToUtf8(narrow, text, static_cast<size_t>(-1));
    events.push_back({level, module, code, narrow});
  }
  void Trace(const char*, Common::EventLevel level, unsigned int module, unsigned int code,
             const unsigned short* text) override {
    Trace(level, module, code, text);
  }
  bool SupportsLevelFiltering() override { return true; }
  std::vector<Recorded> events;
};

}  // namespace QuarryTesting
