/*
 * Delivers trace events and errors to every registered sink, both sink objects and plain
 * callbacks. The free functions reduce their variants to one call on a single heap-allocated
 * fan-out, which applies the trace level and then calls each sink in turn on the caller's thread.
 * Callbacks are wrapped in an adapter so that they take the same path as sink objects.
 * Registration creates the fan-out on first use; while it does not exist, emitting an event costs
 * little more than a null test.
 */
#include "core/common/events.h"

#include <map>
#include <memory>
#include <set>

namespace Common {

namespace {

// A sink made of plain callbacks; it takes the channel and does not pass it on.
class StubLogic final : public TraceLogic {
 public:
  // Never null once registered, since AddEventFunc refuses a null text; the methods below call it
  // unchecked. The other two may be null and then fall back to it.
  TextEventFunc text = nullptr;
  FieldsEventFunc fields = nullptr;
  ErrorEventFunc error = nullptr;

  void Trace(const char*, EventLevel level, unsigned int module, unsigned int code,
             const unsigned short* message) override {
    text(level, module, code, message);
  }
  void TraceWithFields(const char*, EventLevel level, unsigned int module, unsigned int code,
                       const unsigned short* message, const EventField* list, int count) override {
    if (fields != nullptr) {
      fields(level, module, code, message, list, count);
    } else {
      text(level, module, code, message);
    }
  }
  void TraceError(const char*, EventLevel level, const Error& e) override {
    if (error != nullptr) {
      error(level, e);
      return;
    }
    // Without an error callback the error is flattened into a text event: its combined code is
    // split into module and code. The local string keeps the text alive until the callback
    // returns.
    const unsigned int head = e.Code();
    const String message = e.Text();
    text(level, GetModuleCode(head), GetErrorCode(head), message.c_str());
  }
};

int g_traceLevel = EventLevelInformation;
bool g_disableDefaultEventFunc = false;

// The process-wide fan-out: sink objects in address order, then callback sinks in the order of
// their text callbacks' addresses.
class CompositeTraceLogic final : public TraceLogic {
 public:
  std::set<TraceLogic*> logics;
  std::map<TextEventFunc, std::unique_ptr<StubLogic>> stubs;

  // With the trace level at 3, an event of level 2 reaches only sinks that filter for themselves,
  // while one of level 3 reaches all.
  bool Passes(TraceLogic* logic, EventLevel level) { return logic->SupportsLevelFiltering() || level >= g_traceLevel; }

  void Trace(const char* channel, EventLevel level, unsigned int module, unsigned int code,
             const unsigned short* text) override {
    for (TraceLogic* logic : logics) {
      if (Passes(logic, level)) logic->Trace(channel, level, module, code, text);
    }
    // Callback sinks cannot filter levels, so one test settles it for all of them. It has to come
    // after the loop above, whose self-filtering sinks still want low-level events.
    if (level < g_traceLevel) return;
    for (auto& [func, stub] : stubs) stub->Trace(channel, level, module, code, text);
  }

  void TraceWithFields(const char* channel, EventLevel level, unsigned int module, unsigned int code,
                       const unsigned short* text, const EventField* fields, int count) override {
    for (TraceLogic* logic : logics) {
      if (Passes(logic, level)) {
        logic->TraceWithFields(channel, level, module, code, text, fields, count);
      }
    }
    if (level < g_traceLevel) return;
    for (auto& [func, stub] : stubs) {
      stub->TraceWithFields(channel, level, module, code, text, fields, count);
    }
  }

  void TraceError(const char* channel, EventLevel level, const Error& error) override {
    for (TraceLogic* logic : logics) {
      if (Passes(logic, level)) logic->TraceError(channel, level, error);
    }
    if (level < g_traceLevel) return;
    for (auto& [func, stub] : stubs) stub->TraceError(channel, level, error);
  }
};

CompositeTraceLogic* g_eventTracers = nullptr;

// For registration only: emitting functions test the pointer themselves, so they never create an
// empty fan-out.
CompositeTraceLogic& Tracers() {
  if (g_eventTracers == nullptr) g_eventTracers = new CompositeTraceLogic;
  return *g_eventTracers;
}

// The built-in output of error events writes nothing in this system; the flag is kept so that
// callers can switch it off as they expect.
void DefaultEventFunc(EventLevel, const Error&) {}

}  // namespace

TraceLogic::~TraceLogic() = default;
void TraceLogic::Trace(EventLevel, unsigned int, unsigned int, const unsigned short*) {}
// The fan-out calls only the overloads with a channel, and these defaults do not forward to the
// ones without. A sink must override the channel form to receive anything.
void TraceLogic::Trace(const char*, EventLevel, unsigned int, unsigned int, const unsigned short*) {}
void TraceLogic::TraceWithFields(EventLevel, unsigned int, unsigned int, const unsigned short*, const EventField*,
                                 int) {}
void TraceLogic::TraceWithFields(const char*, EventLevel, unsigned int, unsigned int, const unsigned short*,
                                 const EventField*, int) {}
void TraceLogic::TraceError(EventLevel, const Error&) {}
void TraceLogic::TraceError(const char*, EventLevel, const Error&) {}
bool TraceLogic::SupportsLevelFiltering() { return false; }

void Event(EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) {
  Event(nullptr, level, module, code, text);
}

void Event(const char* channel, EventLevel level, unsigned int module, unsigned int code, const unsigned short* text) {
  if (g_eventTracers != nullptr) g_eventTracers->Trace(channel, level, module, code, text);
}

void Event(EventLevel level, unsigned int module, unsigned int code, const char* text) {
  if (text == nullptr) {
    // The cast selects the UTF-16 overload, as a bare nullptr would be ambiguous; sinks see null,
    // not an empty text.
    Event(level, module, code, static_cast<const unsigned short*>(nullptr));
    return;
  }
  String wide;
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9. The buffer dies when this call returns, so a sink that keeps the text must
  // copy it.
  for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
  Event(level, module, code, wide.c_str());
}

void Event(const char* channel, EventLevel level, const Error& error) {
  // This step depends on the flag alone; the trace level is applied later, inside the fan-out.
  if (!g_disableDefaultEventFunc) DefaultEventFunc(level, error);
  if (g_eventTracers != nullptr) g_eventTracers->TraceError(channel, level, error);
}

void Event(EventLevel level, const Error& error) { Event(nullptr, level, error); }

void EventWithFields(const char* channel, EventLevel level, unsigned int module, unsigned int code,
                     const unsigned short* text, const EventField* fields, int count) {
  if (g_eventTracers != nullptr) {
    g_eventTracers->TraceWithFields(channel, level, module, code, text, fields, count);
  }
}

void SetTraceLevel(EventLevel level) { g_traceLevel = level; }
EventLevel GetTraceLevel() { return static_cast<EventLevel>(g_traceLevel); }
void DisableDefaultEventFunc(bool disable) { g_disableDefaultEventFunc = disable; }

void AddEventFunc(TextEventFunc text, FieldsEventFunc fields, ErrorEventFunc error) {
  if (text == nullptr) return;
  // Indexing inserts an empty slot for a new key, filled on the next line. Registering (f, g, h)
  // and then (f, null, null) leaves one stub that sends everything to f.
  auto& stub = Tracers().stubs[text];
  if (!stub) stub = std::make_unique<StubLogic>();
  stub->text = text;
  stub->fields = fields;
  stub->error = error;
}

void AddTraceLogic(TraceLogic& logic) { Tracers().logics.insert(&logic); }

void RemoveTraceLogic(TraceLogic& logic) {
  if (g_eventTracers == nullptr) return;
  // Only the pointer is dropped; the sink stays the caller's. Callback stubs are never erased, so
  // once one is registered the fan-out stays for good.
  g_eventTracers->logics.erase(&logic);
  if (g_eventTracers->logics.empty() && g_eventTracers->stubs.empty()) {
    delete g_eventTracers;
    g_eventTracers = nullptr;
  }
}

}  // namespace Common
