#pragma once
// The service's structured logger: levels crit, error, warn, info, debug ("crit", "eror",
// "warn", "info", "dbug" in the lines), a message and ordered key/value pairs, written in
// logfmt to standard output and, once the program's InitLog has opened it, to the rotating log
// file (which adds the caller pair last).
//
//   log::Root().Info("Listening", {{"port", port}});
//   auto l = log::Root().New({{"module", "wsc"}});
//   l.Error("Failed to close database connection", {{"error", err}});

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/log/value.h"

namespace sentrel::log {

enum class Level { Crit = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// Where a log call stands: filled in at the call site by the default argument. Our own, as
// not every compiler the tree builds with has std::source_location.
class SourceLoc {
 public:
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLoc(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLoc(const char* f, unsigned l) : file_(f), line_(l) {}
  const char* file_;
  unsigned line_;
};

// The four-letter word of a level.
std::string_view LevelWord(Level l);

// One record as the outputs get it.
struct Record {
  TimePoint time;
  Level level;
  std::string_view msg;
  const std::vector<Field>* ctx;        // the logger's fixed pairs (may be null)
  std::initializer_list<Field> fields;  // the call's own pairs
  SourceLoc loc;
  // The line without the caller pair and the newline, formatted once for all outputs.
  mutable std::string base;
  mutable bool formatted = false;
};

// Where records go.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(const Record& r) = 0;
};

class Logger {
 public:
  using Fields = std::initializer_list<Field>;
  using Loc = SourceLoc;

  Logger() = default;

  // A child logger whose pairs come before each call's own pairs.
  Logger New(Fields fields) const;
  // The same with pairs the caller built and gives up (none of them is copied).
  Logger New(std::vector<Field>&& fields) const;

  void Crit(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Crit, msg, f, loc); }
  void Error(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Error, msg, f, loc); }
  void Warn(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Warn, msg, f, loc); }
  void Info(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Info, msg, f, loc); }
  void Debug(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Debug, msg, f, loc); }
  void Log(Level lvl, std::string_view msg, Fields f, Loc loc = Loc::current()) const;

  // True when a record of this level would be written.
  bool Enabled(Level lvl) const;

 private:
  std::shared_ptr<const std::vector<Field>> ctx_;
};

// The root logger: standard output at info until InitLog configures it.
const Logger& Root();

// Replaces the root logger's outputs and threshold (tests).
void SetOutputs(std::vector<std::shared_ptr<Output>> outs, Level threshold);

// An output writing the line format to a stream-like sink; `withCaller` adds the caller pair.
std::shared_ptr<Output> NewLineOutput(std::function<void(std::string_view line)> sink, bool withCaller);

// An output writing the line format, without the caller pair, to standard output.
std::shared_ptr<Output> NewStdoutOutput();

// Formats one record as a line (newline included).
std::string FormatLine(const Record& r, bool withCaller);

}  // namespace sentrel::log
