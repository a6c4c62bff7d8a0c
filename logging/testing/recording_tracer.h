/*
 * Gives tests a C table of callbacks whose calls end up in a C++ object. Each callback finds its
 * recorder from the table's address, converts its arguments to an event and appends it under a
 * mutex, so threads may trace while a test reads. The readers return copies, which later events do
 * not change.
 */
#pragma once

// A tracer table that records what reaches it, for tests of delivery and of the custom back end.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace Logging::Testing {

// An error event carries only channel and level; module and code are zero and the text is empty.
struct TracedEvent {
  std::string channel;
  int level;
  unsigned module;
  unsigned code;
  std::string text;  // each UTF-16 unit narrowed to one byte
  int fields;        // -1 for a text event, -2 for an error event
};

class RecordingTracer {
 public:
  // The initialiser is positional, so the functions must stay in the order in which the table type
  // declares its members.
  RecordingTracer() : table_{&AddRefThunk, &ReleaseThunk, &TraceThunk, &TraceWithFieldsThunk, &TraceErrorThunk} {}

  // The table is part of this object, so the recorder has to outlive whoever holds the pointer.
  _log_tracer_t* Table() { return &table_; }
  int References() const { return references_.load(); }

  std::vector<TracedEvent> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& event : Events()) texts.push_back(event.text);
    return texts;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.size();
  }

 private:
  // The table lies inside the recorder, so subtracting its offset from its address gives the
  // recorder. This holds only for the table returned by Table(); a copy of it elsewhere would lead
  // to a wrong object.
  static RecordingTracer* Self(_log_tracer_t* table) {
    return reinterpret_cast<RecordingTracer*>(reinterpret_cast<char*>(table) - offsetof(RecordingTracer, table_));
  }
  // Keeps the low byte of each unit, so 0x0141 turns into 0x41, an 'A'. Null gives an empty
  // string.
  static std::string Narrow(const unsigned short* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
    return out;
  }
  void Add(TracedEvent event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(event));
  }
  static void AddRefThunk(_log_tracer_t* table) { Self(table)->references_.fetch_add(1); }
  // fetch_sub returns the old count, hence the minus one: releasing the initial reference returns
  // 0. Nothing is deleted at zero, since the test owns the object.
  static int ReleaseThunk(_log_tracer_t* table) { return Self(table)->references_.fetch_sub(1) - 1; }
  static void TraceThunk(_log_tracer_t* table, const char* channel, int level, std::uint16_t module, std::uint16_t code,
                         const unsigned short* text) {
    Self(table)->Add({channel != nullptr ? channel : "", level, module, code, Narrow(text), -1});
  }
  // Keeps the number of fields but not their contents.
  static void TraceWithFieldsThunk(_log_tracer_t* table, const char* channel, int level, std::uint16_t module,
                                   std::uint16_t code, const unsigned short* text, const _log_event_field*, int count) {
    Self(table)->Add({channel != nullptr ? channel : "", level, module, code, Narrow(text), count});
  }
  static void TraceErrorThunk(_log_tracer_t* table, const char* channel, int level, const _log_error_t*) {
    Self(table)->Add({channel != nullptr ? channel : "", level, 0, 0, std::string(), -2});
  }

  _log_tracer_t table_;
  // Starts at one for the test's own reference, so a balanced user leaves References() at 1.
  std::atomic<int> references_{1};
  std::mutex mutex_;
  std::vector<TracedEvent> events_;
};

}  // namespace Logging::Testing
