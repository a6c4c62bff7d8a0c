#pragma once

#include "core/common/error.h"
#include "core/common/noncopyable.h"

// A tagged value of an event field: codes 0 and 5 signed 64-bit, 1 and 6 unsigned 64-bit,
// 2 and 3 double, 4 UTF-16 text, 7 narrow text, 8 bool.
struct EventVariant {
  unsigned int type;
  union {
    long long i;
    unsigned long long u;
    double d;
    const unsigned short* w;
    const char* a;
    bool b;
  } value;
};

// One named field of an event; arrays of them are passed through untouched with their count.
struct EventField {
  const char* name;  // may be null
  EventVariant value;
};

namespace Common {

enum EventLevel {
  EventLevelDebug = 1,
  EventLevelInformation = 2,
  EventLevelWarning = 3,
  EventLevelError = 4,
  EventLevelCriticalError = 5,
};

// A trace sink. A null channel means the event has no channel. A sink that answers true to
// SupportsLevelFiltering receives events of every level and filters them itself.
class TraceLogic : public NonCopyable {
 public:
  virtual ~TraceLogic();
  virtual void Trace(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text);
  virtual void Trace(const char* channel, EventLevel level, unsigned int module, unsigned int code,
                     const unsigned short* text);
  virtual void TraceWithFields(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
                               const EventField* fields, int count);
  virtual void TraceWithFields(const char* channel, EventLevel level, unsigned int module, unsigned int code,
                               const unsigned short* text, const EventField* fields, int count);
  virtual void TraceError(EventLevel level, const Error& error);
  virtual void TraceError(const char* channel, EventLevel level, const Error& error);
  virtual bool SupportsLevelFiltering();
};

using TextEventFunc = void (*)(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text);
using FieldsEventFunc = void (*)(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text,
                                 const EventField* fields, int count);
using ErrorEventFunc = void (*)(EventLevel level, const Error& error);

// Events, delivered to every registered sink. Nothing here takes a lock: sinks and the trace
// level are set while the process has one thread.
void Event(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text);
void Event(const char* channel, EventLevel level, unsigned int module, unsigned int code, const unsigned short* text);
// Each byte of the narrow text becomes one UTF-16 unit of the same value.
void Event(EventLevel level, unsigned int module, unsigned int code, const char* text);
void Event(const char* channel, EventLevel level, const Error& error);
void Event(EventLevel level, const Error& error);
void EventWithFields(const char* channel, EventLevel level, unsigned int module, unsigned int code,
                     const unsigned short* text, const EventField* fields, int count);

// Events below the trace level (initially 2) are dropped for sinks that do not filter levels.
void SetTraceLevel(EventLevel level);
EventLevel GetTraceLevel();
void DisableDefaultEventFunc(bool disable);

// Registers three callbacks as one sink keyed by text; a null text registers nothing; the same
// text again replaces the other two.
void AddEventFunc(TextEventFunc text, FieldsEventFunc fields, ErrorEventFunc error);

// Adds a sink object (once); RemoveTraceLogic removes it, and the fan-out goes away when it has
// neither sinks nor callbacks left.
void AddTraceLogic(TraceLogic& logic);
void RemoveTraceLogic(TraceLogic& logic);

}  // namespace Common
