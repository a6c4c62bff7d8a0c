/*
 * Holds what log channels share, then the console and custom channels and the factory that picks a
 * channel class by type. The shared part filters events by level, counts usage, keeps link names
 * and serves named properties, either from a fixed table bound to live settings or from a map of
 * user entries under the channel's lock. Console lines from competing threads are combined: a
 * thread that finds the lock busy can queue its line with HandOver, and the lock's holder writes
 * it through WriteWaiting. The custom channel passes each event to an external tracer in the
 * richest form the event offers.
 */
#include "logging/backend.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/assert.h"
#include "logging/colorizer.h"
#include "logging/console_write.h"
#include "logging/file_backend.h"
#include "logging/file_folder_backend.h"
#include "logging/log_scope_backend.h"
#include "logging/platform.h"
#include "logging/shared_file_backend.h"
#include "logging/text_number.h"
#include "logging/waiting_list.h"

namespace Logging {

namespace {

// The thread's usage stripe, -1 until its first event: constant-initialised in the static TLS
// reserve, so that each event reads it with one load instead of a look-up call.
constinit __attribute__((tls_model("initial-exec"))) thread_local int t_usageStripe = -1;

}  // namespace

// Gives threads their stripes in turn as they first ask, and each thread keeps its own. More
// threads than stripes share counters, which is why the parts are atomic; the split only lowers
// contention.
int Backend::UsageStripe() {
  if (const int stripe = t_usageStripe; stripe >= 0) return stripe;
  static std::atomic<unsigned> next{0};
  t_usageStripe = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kUsageStripes);
  return t_usageStripe;
}

// The parts are read one after another, so while other threads log the sum is approximate rather
// than a snapshot of one moment.
std::uint64_t Backend::GetUsageCount() const {
  std::uint64_t total = 0;
  for (const UsagePart& part : usage_) total += part.count.load(std::memory_order_relaxed);
  return total;
}

bool Backend::SkipEvent(const LogEvent& event) const {
  const ChannelConfig& config = GetConfig();
  if (!LoadLive(config.Enabled)) return true;
  // An event at exactly the configured level passes; with level 2 set, 1 is skipped and 2 is kept.
  return event.GetLevel() < static_cast<int>(LoadLevel(config));
}

int Backend::MinimumLevel() const {
  const ChannelConfig& config = GetConfig();
  // The same decision as SkipEvent put as a number: no ordinary level reaches INT_MAX, so a
  // disabled channel lets nothing through. The two must stay in step.
  if (!LoadLive(config.Enabled)) return INT_MAX;
  return static_cast<int>(LoadLevel(config));
}

int Backend::ReadLog(int, std::string&, int) { return LOGGING_RC_INVALID_CONFIG; }

int Backend::CreateSubchannel(const char*, const char*, std::string&) { return LOGGING_RC_UNSUPPORTED_BACKEND_TYPE; }

// Only the bits in kOutputFlagMask come over from the configuration. Code that needs other
// configured bits must read Config_.Flags itself, as WriteFormatted does.
std::uint32_t Backend::GetFlags() const { return flags_ | (GetConfig().Flags & kOutputFlagMask); }

// Names stay unique: adding one that is already present changes nothing and returns an error code.
int Backend::AddLink(const std::string& name) {
  for (const auto& link : links_) {
    if (link == name) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  links_.push_back(name);
  return LOGGING_RC_NOERROR;
}

int Backend::RemoveLink(const std::string& name) {
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (*it == name) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      links_.erase(it);
      return LOGGING_RC_NOERROR;
    }
  }
  return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
}

void Backend::ReportEvent(int kind, const void* data, std::size_t size) {
  if (hook_ != nullptr) hook_(hookContext_, kind, data, size);
}

// Lists either the built-in or the user names, not both. Only the user map is read under the lock.
std::vector<std::string> Backend::GetPropertyName(bool user) {
  std::vector<std::string> names;
  if (!user) {
    for (const auto& property : properties_) names.emplace_back(property.name);
    return names;
  }
  Common::Locker<Mutex> guard(lock_);
  for (const auto& entry : userProperties_) names.push_back(entry.first);
  return names;
}

// Exact, case-sensitive search. A null result is not an error for the callers; it sends them on to
// the user properties.
const PropertyDesc* Backend::FindProperty(const char* name) const {
  for (const auto& property : properties_) {
    if (std::strcmp(property.name, name) == 0) return &property;
  }
  return nullptr;
}

// Built-in names are looked up first, so a user entry cannot hide one. A bound variable takes
// precedence over an accessor, and numbers and flags come back as decimal text, flags as "1" or
// "0".
int Backend::GetProperty(const char* name, std::string& out) {
  if (name == nullptr) return LOGGING_RC_INVALID_PARAM;
  if (const PropertyDesc* property = FindProperty(name); property != nullptr) {
    switch (property->type) {
      case PropertyDesc::DWORD: {
        // The constant is the answer when the property has neither a variable nor an accessor.
        std::uint32_t value = property->constant;
        if (property->value != nullptr) {
          value = LoadLive(*static_cast<std::uint32_t*>(property->value));
        } else if (property->accessor != nullptr) {
          if (const std::uint32_t rc = property->accessor(this, name, &value, true); rc != 0) {
            return static_cast<int>(rc);
          }
        }
        out = std::to_string(static_cast<unsigned long long>(value));
        return LOGGING_RC_NOERROR;
      }
      case PropertyDesc::BOOL: {
        bool value = false;
        if (property->value != nullptr) {
          value = LoadLive(*static_cast<bool*>(property->value));
        } else if (property->accessor != nullptr) {
          if (const std::uint32_t rc = property->accessor(this, name, &value, true); rc != 0) {
            return static_cast<int>(rc);
          }
        }
        out = value ? "1" : "0";
        return LOGGING_RC_NOERROR;
      }
      case PropertyDesc::STRING:
        if (property->value != nullptr) {
          // Numbers and flags are read with LoadLive, but a string needs the lock, since
          // SetProperty may be replacing its characters at that moment.
          Common::Locker<Mutex> guard(lock_);
          out = *static_cast<std::string*>(property->value);
          return LOGGING_RC_NOERROR;
        }
        if (property->accessor != nullptr) return static_cast<int>(property->accessor(this, name, &out, true));
        return LOGGING_RC_NOERROR;
      default:
        AssertionFailed("!\"invalid property type\"", __FILE__, __LINE__);
        return LOGGING_RC_INVALID_PARAM;
    }
  }
  Common::Locker<Mutex> guard(lock_);
  const auto it = userProperties_.find(name);
  if (it == userProperties_.end()) return LOGGING_RC_NO_SUCH_PROPERTY;
  out = it->second;
  return LOGGING_RC_NOERROR;
}

namespace {

// A property value as a 32-bit word: a number of the property syntax that fits either as
// unsigned or as signed (so -1 is 4294967295); a larger one would lose its high bits.
bool PropertyWord(const char* text, std::uint32_t& out) {
  std::int64_t number = 0;
  if (!StrTol(text, number) || number < INT32_MIN || number > static_cast<std::int64_t>(UINT32_MAX)) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace

// Goes through the text form, so user entries and strings that hold a number work as well. On
// failure value is left unchanged.
int Backend::GetDWordProperty(const char* name, unsigned& value) {
  std::string text;
  if (const int rc = GetProperty(name, text); rc != 0) return rc;
  std::uint32_t number = 0;
  if (!PropertyWord(text.c_str(), number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
  value = number;
  return LOGGING_RC_NOERROR;
}

// A built-in property is checked for write access and type before it is stored or given to its
// accessor. Other names become user entries, which must hold a number or be empty.
int Backend::SetProperty(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') return LOGGING_RC_INVALID_PARAM;
  // Null is treated as empty, so for a user property it means removal.
  if (value == nullptr) value = "";
  std::uint32_t number = 0;
  if (const PropertyDesc* property = FindProperty(name); property != nullptr) {
    if (property->readOnly) return LOGGING_RC_READ_ONLY;
    if (property->type == PropertyDesc::STRING) {
      if (property->value != nullptr) {
        Common::Locker<Mutex> guard(lock_);
        *static_cast<std::string*>(property->value) = value;
        return LOGGING_RC_NOERROR;
      }
      std::string text(value);
      return property->accessor != nullptr ? static_cast<int>(property->accessor(this, name, &text, false))
                                           : LOGGING_RC_READ_ONLY;
    }
    if (!PropertyWord(value, number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
    if (property->type == PropertyDesc::BOOL) {
      // Any nonzero number sets the flag, so a value of 2 reads back as "1".
      bool flag = number != 0;
      if (property->value != nullptr) {
        StoreLive(*static_cast<bool*>(property->value), flag);
        return LOGGING_RC_NOERROR;
      }
      return property->accessor != nullptr ? static_cast<int>(property->accessor(this, name, &flag, false))
                                           : LOGGING_RC_READ_ONLY;
    }
    std::uint32_t dword = number;
    if (property->value != nullptr) {
      StoreLive(*static_cast<std::uint32_t*>(property->value), dword);
      return LOGGING_RC_NOERROR;
    }
    return property->accessor != nullptr ? static_cast<int>(property->accessor(this, name, &dword, false))
                                         : LOGGING_RC_READ_ONLY;
  }
  Common::Locker<Mutex> guard(lock_);
  // An empty value removes the user entry, and removing one that does not exist is reported as an
  // error.
  if (*value == '\0') {
    return userProperties_.erase(name) != 0 ? LOGGING_RC_NOERROR : LOGGING_RC_NO_SUCH_PROPERTY;
  }
  std::int64_t any = 0;
  // Only the syntax is checked and the original text is stored. A number too wide for 32 bits is
  // therefore kept, but GetDWordProperty then answers with a type mismatch.
  if (!StrTol(value, any)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
  userProperties_[name] = value;
  return LOGGING_RC_NOERROR;
}

// ---- console

namespace {

// Bold ANSI colours: grey below level 2, green for 2, yellow for 3 and red from 4 up.
const char* LevelColour(int level) {
  if (level < 2) return "\x1b[1;30m";
  if (level == 2) return "\x1b[1;32m";
  if (level == 3) return "\x1b[1;33m";
  return "\x1b[1;31m";
}

// The configured bits choose the fields, while flags only shapes the timestamp. The order is fixed
// whatever the combination.
void WriteLeadingFields(LogEvent& event, std::uint32_t configFlags, std::uint32_t flags, FILE* stream) {
  if ((configFlags & OF_TIMESTAMP) != 0) std::fputs(event.GetTimestamp(flags), stream);
  if ((configFlags & OF_PNAME) != 0) std::fputs(event.GetPName(), stream);
  if ((configFlags & OF_PID) != 0) std::fputs(event.GetPid(), stream);
  if ((configFlags & OF_TID) != 0) std::fputs(event.GetTid(), stream);
}

}  // namespace

void ConsoleBackend::PrepareEvent(LogEvent& event) {
  // The whole line, leading fields and all, so that the lock is held for its write alone.
  std::size_t length = 0;
  event.GetLine(GetFlags(), Prefix(), length);
}

namespace {

// How often a caller whose line waits for the lock's holder looks at it before it sleeps on the
// lock (a sleep and its wake-up cost more than a few holders' writes); it tries the lock itself
// now and then only, since every try takes the lock's word away from the holder that must let go.
constexpr int kConsoleWaitSpins = 1024;
// Tries fall on spins 31, 63 and so on, 32 of them before the caller sleeps at spin 1024.
constexpr int kConsoleTryEvery = 32;
// How often the holder looks for lines that came while it wrote.
constexpr int kConsoleTakeRounds = 4;

}  // namespace

// Call with the lock held. With a first node, the batch starts with the caller's own line and goes
// on with that list, already taken. Without one, line and size are ignored and the work starts
// with what waits in waiting_.
void ConsoleBackend::WriteWaiting(FILE* stream, WaitingLine* first, const char* line, std::size_t size) {
  // Kept per thread so that its memory is reused from one call to the next.
  thread_local std::string batch;
  if (first == nullptr) {
    batch.clear();
  } else {
    batch.assign(line, size);
  }
  // The limit keeps a holder from writing other threads' lines without end. Starting at round 1
  // skips the round for a list already taken, leaving three rounds instead of four.
  for (int round = first == nullptr ? 1 : 0; round < kConsoleTakeRounds; ++round) {
    WaitingLine* ordered = round == 0 ? first : TakeWaiting(waiting_);
    WaitingLine* done = nullptr;  // written once the batch they are in is
    while (ordered != nullptr) {
      WaitingLine* node = ordered;
      ordered = node->next;
      // A batch goes to a single stream, so a change of stream writes out what has gathered. Two
      // lines for stdout followed by one for stderr make two writes.
      if (node->stream != stream) {
        if (!batch.empty()) console_write::WriteThrough(stream, batch.data(), batch.size());
        batch.clear();
        stream = node->stream;
      }
      batch.append(node->data, node->size);
      // Its next pointer has already been read, so the node can be relinked into the done list
      // without extra memory.
      node->next = done;
      done = node;
    }
    if (!batch.empty()) console_write::WriteThrough(stream, batch.data(), batch.size());
    batch.clear();
    while (done != nullptr) {
      WaitingLine* node = done;
      done = node->next;  // read first: a written line's caller may return at once
      // Set only after the write, and the last access to the node: it lives on the waiting
      // caller's stack and may vanish as soon as the flag is seen.
      node->written.store(true, std::memory_order_release);
    }
    // A line missed by this check is not lost, because its caller keeps trying for the lock and
    // writes it itself.
    if (waiting_.load(std::memory_order_relaxed) == nullptr) return;
  }
}

// Returns false, with nothing queued, when PlainLine cannot supply the line; the caller must then
// write the event another way. True means that the line has been dealt with by the holder or by
// this thread.
bool ConsoleBackend::HandOver(LogEvent& event) {
  const char* line = nullptr;
  std::size_t size = 0;
  FILE* stream = nullptr;
  if (!PlainLine(event, line, size, stream)) return false;
  WaitingLine own{line, size, stream};
  // From here on other threads can reach own, so the function must not return until the line is
  // written.
  PushWaiting(waiting_, &own);
  // Until the holder wrote the line, or the lock is this caller's: the holder may have let it go
  // before it saw the line. A holder busy for long lets this caller sleep on the lock.
  Mutex& lock = *GetLock();
  bool held = false;
  for (int spin = 0; !held; ++spin) {
    // Pairs with the release store in WriteWaiting. Returning here is right only because held is
    // still false, so there is no lock to give back.
    if (own.written.load(std::memory_order_acquire)) return true;
    if (spin >= kConsoleWaitSpins) {
      lock.Lock();
      held = true;
    } else if (spin % kConsoleTryEvery == kConsoleTryEvery - 1) {
      held = lock.TryLock();
    } else {
      SpinPause();
    }
  }
  // With the lock held no other thread is writing: the line was written, or it still waits in
  // the list and goes out now with whatever else waits there.
  if (!own.written.load(std::memory_order_acquire)) WriteWithWaiting(stream, nullptr, 0);
  lock.Unlock();
  return true;
}

void ConsoleBackend::HandleEvent(LogEvent& event) { HandleEventInline(event); }

// Writes the body character by character so that colour sequences inside it can go to the
// Colorizer instead of straight to the stream. The stream is flushed once, at the end.
void ConsoleBackend::WriteFormatted(LogEvent& event) {
  const std::uint32_t configFlags = Config_.Flags;
  const std::uint32_t flags = GetFlags();
  const int level = event.GetLevel();
  const char* colour = (configFlags & OF_HIGHLIGHT) != 0 ? LevelColour(level) : nullptr;
  std::size_t length = 0;
  const char* body = event.GetOutputBuffer(flags, Prefix(), length);
  // Levels from 3 up go to standard error unless OF_NOSTDERR is configured. The Colorizer is given
  // the same choice, so colours and text stay on one stream.
  const bool toError = (configFlags & OF_NOSTDERR) == 0 && level >= 3;
  FILE* const stream = toError ? stderr : stdout;
  Colorizer colorizer(toError);
  if (colour != nullptr) colorizer.Escape(colour);
  WriteLeadingFields(event, configFlags, flags, stream);
  const char* end = body + length;
  for (const char* at = body; at < end;) {
    // Finds an escape, a bracket, then digits and semicolons. If "m" follows, as in ESC[1;31m, the
    // whole sequence goes to the Colorizer; in ESC[2KX everything up to K is dropped and X is
    // printed. An escape without a bracket is printed as it is.
    if (at[0] == '\x1b' && at + 1 < end && at[1] == '[') {
      const char* scan = at + 2;
      while (scan < end && ((*scan >= '0' && *scan <= '9') || *scan == ';')) ++scan;
      if (scan < end && *scan == 'm') {
        const std::string sequence(at, static_cast<std::size_t>(scan + 1 - at));
        colorizer.Escape(sequence.c_str());
        at = scan + 1;
      } else {
        at = scan < end ? scan + 1 : end;  // dropped up to its first other character
      }
      continue;
    }
    std::fputc(*at, stream);
    ++at;
  }
  if (colour != nullptr) colorizer.Escape(nullptr);
  std::fflush(stream);
}

// ---- custom

int CustomBackend::ApplyConfig(const char*) {
  // A custom channel is of no use without a tracer, so such a configuration is refused.
  return Config_.TracerIf == nullptr ? LOGGING_RC_INVALID_PARAM : LOGGING_RC_NOERROR;
}

// Picks the first form that fits: an error object, text with fields, plain text, and last the
// formatted body. Fields without a text are not passed on as fields.
void CustomBackend::HandleEvent(LogEvent& event) {
  _log_tracer_t* tracer = Config_.TracerIf;
  // Checked again despite ApplyConfig; the event is dropped after the assertion is reported.
  if (tracer == nullptr) {
    AssertionFailed("Config.TracerIf", __FILE__, __LINE__);
    return;
  }
  const CommonData& common = event.GetCommonData();
  const SourceData& source = event.GetSourceData();
  const char* channel = event.GetChannelID().c_str();
  if (source.error != nullptr) {
    tracer->TraceError(tracer, channel, common.level, source.error);
  } else if (source.text != nullptr && source.fields != nullptr) {
    tracer->TraceWithFields(tracer, channel, common.level, common.module, common.code, source.text, source.fields,
                            source.count);
  } else if (source.text != nullptr) {
    tracer->Trace(tracer, channel, common.level, common.module, common.code, source.text);
  } else {
    std::size_t length = 0;
    const char* body = event.GetOutputBuffer(GetFlags() | OF_NOLF, Prefix(), length);
    std::vector<unsigned short> wide(length + 1);
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9
    // where char is signed.
    for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(body[i]);
    wide[length] = 0;
    // The buffer is freed when this function returns, so a tracer that keeps the text must copy
    // it.
    tracer->Trace(tracer, channel, common.level, common.module, common.code, wide.data());
  }
}

// The caller owns the returned object. An unknown type gives null, which must be checked, and the
// log directory matters only to the types that receive it.
Backend* CreateBackend(std::uint32_t type, const std::string& logDir) {
  switch (type) {
    case CT_FILE:
      return new FileBackend(logDir);
    case CT_LOGSCOPE:
      return new LogScopeBackend(logDir);
    case CT_FILEFOLDER:
      return new FileFolderBackend(logDir);
    case CT_SHAREDFILE:
      return new SharedFileBackend(logDir);
    case CT_NULL:
      return new NullBackend();
    case CT_DEBUGGER:
      return new DebuggerBackend();
    case CT_CONSOLE:
      return new ConsoleBackend();
    case CT_CUSTOM:
      return new CustomBackend();
    case CT_GATE:
      return CreateGateBackend();
    default:
      return nullptr;
  }
}

}  // namespace Logging
