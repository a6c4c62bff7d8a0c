#include "logging/log_event.h"

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/common/string.h"
#include "logging/channel_config.h"
#include "logging/colorizer.h"
#include "logging/platform.h"

namespace Logging {

const LineEnd PosixEol{1, "\n"};
const LineEnd* const NativeEol = &PosixEol;

std::string LogEvent::Process;
char LogEvent::TZD[15] = {};
std::atomic<_log_error_formatter_t> LogEvent::ErrorsFormatter{nullptr};
std::atomic<_log_field_formatter_t> LogEvent::FieldsFormatter{nullptr};

namespace {

timespec RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::uint64_t RealThreadId() { return GetCurrentThreadId(); }
std::uint32_t RealProcessId() { return GetCurrentProcessId(); }

const EventEnvironment kRealEnvironment{RealNow, RealThreadId, RealProcessId};
std::atomic<const EventEnvironment*> g_environment{&kRealEnvironment};

std::once_flag g_initialized;
std::atomic<unsigned> g_calendarGeneration{0};

// The zone designator: sign always, hours of at least two digits, minutes. A negative offset
// under one hour keeps its sign. Written by hand rather than through printf: once per line.
int WriteZone(char* out, long offset) {
  // Zone offsets stay within a day; the bound keeps the text inside its 15 bytes.
  const unsigned magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset) % 360000u;
  const unsigned hours = magnitude / 3600u;
  const unsigned minutes = (magnitude / 60u) % 60u;
  out[0] = offset < 0 ? '-' : '+';
  out[1] = static_cast<char>('0' + hours / 10);
  out[2] = static_cast<char>('0' + hours % 10);
  out[3] = ':';
  out[4] = static_cast<char>('0' + minutes / 10);
  out[5] = static_cast<char>('0' + minutes % 10);
  out[6] = '\0';
  return 6;
}

void WriteDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Copies size bytes, from Width up to twice as many, as a first and a last run of Width bytes
// that may overlap in the middle.
template <std::size_t Width>
inline void CopyEnds(char* to, const char* from, std::size_t size) {
  char head[Width];
  char tail[Width];
  __builtin_memcpy(head, from, Width);
  __builtin_memcpy(tail, from + size - Width, Width);
  __builtin_memcpy(to, head, Width);
  __builtin_memcpy(to + size - Width, tail, Width);
}

// memcpy for the short runs a line is made of, without the call: two loads and two stores, as
// the library's own copy does once it is reached. Longer runs go to memcpy. The ranges must not
// overlap.
inline void CopyBytes(char* to, const char* from, std::size_t size) {
  if (size > 32) {
    std::memcpy(to, from, size);
  } else if (size >= 16) {
    CopyEnds<16>(to, from, size);
  } else if (size >= 8) {
    CopyEnds<8>(to, from, size);
  } else if (size >= 4) {
    CopyEnds<4>(to, from, size);
  } else if (size != 0) {
    const char first = from[0];
    const char middle = from[size / 2];
    const char last = from[size - 1];
    to[0] = first;
    to[size / 2] = middle;
    to[size - 1] = last;
  }
}

// The calendar of the current second, per thread: localtime_r is costly and every line of a
// busy second would compute the same answer. The zone offset comes from the same call, so a
// daylight-saving change shows in the very next second. The second's text and its zone are
// kept with it, so that a line writes only its milliseconds.
struct CalendarCache {
  time_t second = -1;
  unsigned generation = ~0u;
  struct tm calendar {};
  char text[20] = {};  // "YYYY-MM-DD hh:mm:ss"
  char zone[15] = {};
  int zoneLength = 0;
};

// The text of a thread number, per thread: the same thread asks for it on every line.
struct ThreadText {
  std::uint64_t id = 0;
  int length = -1;
  char text[24] = {};
};

struct LineCaches {
  CalendarCache calendar;
  ThreadText thread;
};

thread_local LineCaches t_lineCaches;
// The thread's caches reached through one word of the static TLS reserve: in the shared library
// the general model would look them up through a call on every use, several times a line.
constinit __attribute__((tls_model("initial-exec"))) thread_local LineCaches* t_caches = nullptr;

LineCaches& Caches() {
  LineCaches* caches = t_caches;
  if (caches == nullptr) [[unlikely]] {
    caches = &t_lineCaches;
    t_caches = caches;
  }
  return *caches;
}

const CalendarCache& Calendar(time_t second) {
  CalendarCache& cache = Caches().calendar;
  const unsigned generation = g_calendarGeneration.load(std::memory_order_relaxed);
  if (cache.second != second || cache.generation != generation) {
    localtime_r(&second, &cache.calendar);
    cache.second = second;
    cache.generation = generation;
    const struct tm& calendar = cache.calendar;
    char* out = cache.text;
    WriteDigits(out, static_cast<unsigned>(calendar.tm_year + 1900) % 10000, 4);
    out[4] = '-';
    WriteDigits(out + 5, static_cast<unsigned>(calendar.tm_mon + 1), 2);
    out[7] = '-';
    WriteDigits(out + 8, static_cast<unsigned>(calendar.tm_mday), 2);
    out[10] = ' ';
    WriteDigits(out + 11, static_cast<unsigned>(calendar.tm_hour), 2);
    out[13] = ':';
    WriteDigits(out + 14, static_cast<unsigned>(calendar.tm_min), 2);
    out[16] = ':';
    WriteDigits(out + 17, static_cast<unsigned>(calendar.tm_sec), 2);
    cache.zoneLength = WriteZone(cache.zone, calendar.tm_gmtoff);
  }
  return cache;
}

// The calendar of an event's second, its time taken first if it has none yet.
const CalendarCache& EventCalendar(timespec& time, long& offset, bool& timeSet) {
  if (timeSet) return Calendar(time.tv_sec);
  time = g_environment.load(std::memory_order_acquire)->now();
  const CalendarCache& cache = Calendar(time.tv_sec);
  offset = cache.calendar.tm_gmtoff;
  timeSet = true;
  return cache;
}

// The stamp "YYYY-MM-DD hh:mm:ss:mmm " or, zoned, "YYYY-MM-DDThh:mm:ss:mmm+hh:mm ", without a NUL;
// its length.
std::size_t WriteStamp(char* out, const CalendarCache& cache, long nanoseconds, bool zoned) {
  std::memcpy(out, cache.text, 19);
  out[19] = ':';
  WriteDigits(out + 20, static_cast<unsigned>(nanoseconds / 1000000), 3);
  if (!zoned) {
    out[23] = ' ';
    return 24;
  }
  out[10] = 'T';
  const std::size_t zone = static_cast<std::size_t>(cache.zoneLength);
  CopyBytes(out + 23, cache.zone, zone);
  out[23 + zone] = ' ';
  return 24 + zone;
}

// The zone offset in effect at a local time written "YYYY-MM-DD hh:mm:ss..."; the current one
// when the text holds no such time.
long OffsetAtLocalTime(const char* stamp) {
  struct tm local {};
  time_t when = time(nullptr);
  if (std::sscanf(stamp, "%4d-%2d-%2d %2d:%2d:%2d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
                  &local.tm_min, &local.tm_sec) == 6) {
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const time_t parsed = mktime(&local);
    if (parsed != static_cast<time_t>(-1)) when = parsed;
  }
  struct tm calendar {};
  localtime_r(&when, &calendar);
  return calendar.tm_gmtoff;
}

char LevelLetter(int level) {
  switch (level) {
    case 1:
      return 'D';
    case 2:
      return 'I';
    case 3:
      return 'W';
    case 4:
      return 'E';
    case 5:
      return 'C';
    default:
      return ' ';
  }
}

void WriteSignature(char* out, int level, std::uint16_t module, std::uint16_t code) {
  static const char kHex[] = "0123456789ABCDEF";
  out[0] = LevelLetter(level);
  const std::uint32_t value = (static_cast<std::uint32_t>(module) << 16) | code;
  if (value == 0) {
    std::memcpy(out + 1, "00000000", 8);  // every printf line
  } else {
    for (int i = 0; i < 8; ++i) out[1 + i] = kHex[(value >> (28 - 4 * i)) & 0xF];
  }
  out[9] = ':';
  out[10] = ' ';
}

// The conversions log calls use most, written without vsnprintf, whose set-up per call costs more
// than the formatting of a short line: %d %i %u %x %X %c %s and %%, with the lengths l, ll and z,
// and no flags, width or precision. The bytes are vsnprintf's. Returns -1 for a format beyond
// that, a null text, or a text that would not fit in size - 1 bytes: the caller then asks
// vsnprintf with the arguments from the start.
int QuickPrintf(char* out, std::size_t size, const char* format, va_list args) {
  char* at = out;
  char* const end = out + size - 1;  // the NUL stays outside
  const char* next = format;
  for (;;) {
    const char* percent = strchrnul(next, '%');
    const std::size_t plain = static_cast<std::size_t>(percent - next);
    if (plain > static_cast<std::size_t>(end - at)) return -1;
    CopyBytes(at, next, plain);
    at += plain;
    if (*percent == '\0') break;
    next = percent + 1;
    int longs = 0;  // 1: l, 2: ll, 3: z
    if (*next == 'l') {
      ++next;
      longs = 1;
      if (*next == 'l') {
        ++next;
        longs = 2;
      }
    } else if (*next == 'z') {
      ++next;
      longs = 3;
    }
    const char conversion = *next++;
    // Numbers and single characters are written in place: a copy would read the digits back
    // while their stores are still on their way to the cache.
    switch (conversion) {
      case 'd':
      case 'i': {
        long long value = 0;
        if (longs == 0) value = va_arg(args, int);
        if (longs == 1) value = va_arg(args, long);
        if (longs == 2) value = va_arg(args, long long);
        if (longs == 3) value = va_arg(args, ssize_t);
        const std::to_chars_result written = std::to_chars(at, end, value);
        if (written.ec != std::errc()) return -1;
        at = written.ptr;
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long value = 0;
        if (longs == 0) value = va_arg(args, unsigned);
        if (longs == 1) value = va_arg(args, unsigned long);
        if (longs == 2) value = va_arg(args, unsigned long long);
        if (longs == 3) value = va_arg(args, std::size_t);
        const std::to_chars_result written = std::to_chars(at, end, value, conversion == 'u' ? 10 : 16);
        if (written.ec != std::errc()) return -1;
        if (conversion == 'X') {
          for (char* digit = at; digit < written.ptr; ++digit) {
            if (*digit >= 'a') *digit = static_cast<char>(*digit - 'a' + 'A');
          }
        }
        at = written.ptr;
        break;
      }
      case 'c':
        if (longs != 0) return -1;
        if (at == end) return -1;
        *at++ = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
        break;
      case 's': {
        if (longs != 0) return -1;
        const char* text = va_arg(args, const char*);
        if (text == nullptr) return -1;
        const std::size_t length = std::strlen(text);
        if (length > static_cast<std::size_t>(end - at)) return -1;
        CopyBytes(at, text, length);
        at += length;
        break;
      }
      case '%':
        if (longs != 0) return -1;
        if (at == end) return -1;
        *at++ = '%';
        break;
      default:
        return -1;
    }
  }
  *at = '\0';
  return static_cast<int>(at - out);
}

constexpr std::uint32_t kMessageMask = OF_DUMPFUNCTION | OF_DUMPLINE | OF_DUMPERROR | BF_KEEP_ESCAPES;

}  // namespace

void SetEventEnvironment(const EventEnvironment* environment) {
  g_environment.store(environment != nullptr ? environment : &kRealEnvironment);
  g_calendarGeneration.fetch_add(1);
}

void LogEvent::ResetTimeCache() { g_calendarGeneration.fetch_add(1); }

void LogEvent::Initialize() {
  std::call_once(g_initialized, [] {
    Process = TrimExtension(GetExeName());
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    WriteZone(TZD, local.tm_gmtoff);
  });
}

LogEvent::LogEvent(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list args) {
  common_.channel = channel;
  common_.level = level;
  source_.tag = tag;
  source_.format = format;
  va_copy(args_, args);
  hasArgs_ = true;
}

LogEvent::LogEvent(const char* channel, std::uint16_t module, std::uint16_t code, int level, const unsigned short* text,
                   const _log_event_field* fields, int count) {
  common_.channel = channel;
  common_.level = level;
  common_.module = module;
  common_.code = code;
  source_.text = text;
  source_.fields = fields;
  source_.count = count;
}

LogEvent::LogEvent(const char* channel, int level, const _log_error_t* error) {
  common_.channel = channel;
  common_.level = level;
  source_.error = error;
  if (const auto formatter = ErrorsFormatter.load(std::memory_order_acquire); formatter != nullptr) {
    formatter(channel, level, error, nullptr, true, &common_.module, &common_.code);
  }
}

LogEvent::~LogEvent() {
  if (hasArgs_) va_end(args_);
}

const std::string& LogEvent::GetChannelID() {
  if (!channelIdSet_) {
    if (common_.channel != nullptr) {
      const char* hash = std::strchr(common_.channel, '#');
      channelId_.assign(common_.channel, hash != nullptr ? static_cast<std::size_t>(hash - common_.channel)
                                                         : std::strlen(common_.channel));
    }
    channelIdSet_ = true;
  }
  return channelId_;
}

std::string LogEvent::GetHive() const {
  if (common_.channel == nullptr) return std::string();
  const char* hash = std::strchr(common_.channel, '#');
  return hash != nullptr ? std::string(hash + 1) : std::string();
}

bool LogEvent::ForRegularChannel() const {
  return common_.channel == nullptr || std::strchr(common_.channel, '#') == nullptr;
}

void LogEvent::CreateTimestamp() {
  if (!timeSet_) EventCalendar(time_, gmtOffset_, timeSet_);
}

const char* LogEvent::GetTimestamp(std::uint32_t flags) {
  const CalendarCache* cache = nullptr;
  if (!plainSet_) {
    // The thread's calendar holds this event's second: it is looked up for it either now or
    // when the event took its time, on this thread.
    cache = &EventCalendar(time_, gmtOffset_, timeSet_);
    plainLength_ = static_cast<std::uint8_t>(WriteStamp(plainStamp_, *cache, time_.tv_nsec, false));
    plainStamp_[plainLength_] = '\0';
    plainSet_ = true;
  }
  if ((flags & OF_TZD) == 0) return plainStamp_;
  if (!zonedSet_) {
    if (cache != nullptr) {
      // The usual case: the stamp is made from the calendar of its own second, just looked up.
      zonedLength_ = static_cast<std::uint8_t>(WriteStamp(zonedStamp_, *cache, time_.tv_nsec, true));
      zonedStamp_[zonedLength_] = '\0';
      zonedSet_ = true;
      return zonedStamp_;
    }
    std::size_t cut = plainLength_;
    while (cut > 0 && plainStamp_[cut - 1] != ' ') --cut;
    if (cut > 0) --cut;  // drop the closing blank
    std::memcpy(zonedStamp_, plainStamp_, cut);
    if (cut > 10) zonedStamp_[10] = 'T';
    // A received packet brings the sender's local time as text only: its zone is the one this
    // machine's clock had at that instant.
    const long offset = timeSet_ ? gmtOffset_ : OffsetAtLocalTime(plainStamp_);
    const int zone = WriteZone(zonedStamp_ + cut, offset);
    zonedStamp_[cut + zone] = ' ';
    zonedStamp_[cut + zone + 1] = '\0';
    zonedLength_ = static_cast<std::uint8_t>(cut + zone + 1);
    zonedSet_ = true;
  }
  return zonedStamp_;
}

const char* LogEvent::GetTid() {
  if (!tidSet_) {
    // "%llu " without the cost of printf, and written once per thread and number.
    const std::uint64_t id = g_environment.load(std::memory_order_acquire)->threadId();
    ThreadText& cached = Caches().thread;
    if (cached.length < 0 || cached.id != id) {
      unsigned long long rest = id;
      char digits[24];
      int count = 0;
      do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      } while (rest != 0);
      for (int i = 0; i < count; ++i) cached.text[i] = digits[count - 1 - i];
      cached.text[count] = ' ';
      cached.text[count + 1] = '\0';
      cached.id = id;
      cached.length = count + 1;
    }
    // The whole text with its NUL, in one copy of a fixed size.
    static_assert(sizeof tidText_ >= sizeof cached.text);
    std::memcpy(tidText_, cached.text, sizeof cached.text);
    tidLength_ = static_cast<std::uint8_t>(cached.length);
    tidSet_ = true;
  }
  return tidText_;
}

const char* LogEvent::GetPid() {
  if (!pidSet_) {
    const int written =
        std::snprintf(pidText_, sizeof(pidText_), "(%lu) ",
                      static_cast<unsigned long>(g_environment.load(std::memory_order_acquire)->processId()));
    pidLength_ = static_cast<std::uint8_t>(std::clamp(written, 0, static_cast<int>(sizeof(pidText_)) - 1));
    pidSet_ = true;
  }
  return pidText_;
}

const char* LogEvent::GetPName() {
  if (Process.empty()) Initialize();
  return Process.c_str();
}

void LogEvent::SetMessage(const char* text, std::size_t length) {
  heapMessage_.assign(text, length);
  message_ = heapMessage_.c_str();
  messageLength_ = length;
}

std::size_t LogEvent::AppendLineTag(char* out, std::size_t used, std::size_t limit, std::uint32_t flags) const {
  if (source_.tag == nullptr || (flags & (OF_DUMPLINE | OF_DUMPFUNCTION)) == 0 || used >= limit - 1) {
    return used;
  }
  const char* file = source_.tag->File != nullptr ? source_.tag->File : "";
  int functionLength = 0;
  const char* function = QualifiedFunction(source_.tag->Function, functionLength);
  int written = 0;
  if ((flags & OF_DUMPLINE) != 0 && (flags & OF_DUMPFUNCTION) != 0) {
    written = std::snprintf(out + used, limit - used, " file: %s line: %i %.*s()", file, source_.tag->Line,
                            functionLength, function);
  } else if ((flags & OF_DUMPLINE) != 0) {
    written = std::snprintf(out + used, limit - used, " file: %s line: %i", file, source_.tag->Line);
  } else {
    written = std::snprintf(out + used, limit - used, " %.*s()", functionLength, function);
  }
  if (written < 0) return used;
  return std::min(used + static_cast<std::size_t>(written), limit - 1);
}

void LogEvent::FormatPrintf(std::uint32_t flags) {
  std::size_t used = 0;
  if (source_.format != nullptr) {
    va_list copy;
    va_copy(copy, args_);
    int written = QuickPrintf(MessageBuffer(), kMaxPrintf, source_.format, copy);
    va_end(copy);
    if (written < 0) {
      va_copy(copy, args_);
      written = std::vsnprintf(MessageBuffer(), kMaxPrintf, source_.format, copy);
      va_end(copy);
    }
    used = written < 0 ? 0 : std::min(static_cast<std::size_t>(written), kMaxPrintf - 1);
  }
  MessageBuffer()[used] = '\0';
  if ((flags & (OF_DUMPLINE | OF_DUMPFUNCTION)) != 0) used = AppendLineTag(MessageBuffer(), used, kMaxPrintf, flags);
  message_ = MessageBuffer();
  messageLength_ = used;
}

void LogEvent::FormatScope(std::uint32_t flags) {
  CreateTimestamp();
  std::size_t used = 0;
  int functionLength = 0;
  const char* function = QualifiedFunction(source_.tag != nullptr ? source_.tag->Function : nullptr, functionLength);
  auto add = [&](int written) {
    if (written > 0) used = std::min(used + static_cast<std::size_t>(written), kMaxPrintf - 1);
  };
  if (source_.enter != nullptr) {
    source_.enter->startSeconds = time_.tv_sec;
    source_.enter->startMilliseconds = static_cast<int>(time_.tv_nsec / 1000000);
    add(std::snprintf(MessageBuffer(), kMaxPrintf, ">> %.*s ID=%llu ", functionLength, function,
                      static_cast<unsigned long long>(source_.enter->id)));
    if (source_.format != nullptr && used <= kMaxPrintf - 1) {
      va_list copy;
      va_copy(copy, args_);
      add(std::vsnprintf(MessageBuffer() + used, kMaxPrintf - used, source_.format, copy));
      va_end(copy);
    }
    used = AppendLineTag(MessageBuffer(), used, kMaxPrintf, flags & ~static_cast<std::uint32_t>(OF_DUMPFUNCTION));
  } else {
    add(std::snprintf(MessageBuffer(), kMaxPrintf, "<< %.*s ID=%llu %s", functionLength, function,
                      static_cast<unsigned long long>(source_.leave->id), source_.exception ? "exception!!! " : ""));
    if (source_.leave->startSeconds != INT64_MIN) {
      const double took = static_cast<double>((time_.tv_sec - source_.leave->startSeconds) * 1000 +
                                              time_.tv_nsec / 1000000 - source_.leave->startMilliseconds) /
                          1000.0;
      add(std::snprintf(MessageBuffer() + used, kMaxPrintf - used, "took %.3f seconds.", took));
    }
  }
  MessageBuffer()[used] = '\0';
  message_ = MessageBuffer();
  messageLength_ = used;
}

const char* LogEvent::FormatMessageText(std::uint32_t flags, bool& changed, std::size_t& length) {
  const std::uint32_t bits = flags & kMessageMask;
  const bool stale = !messageSet_ || (formatFlags_ & kMessageMask) != bits;
  if (source_.error != nullptr) {
    if (!messageSet_ || ((formatFlags_ ^ flags) & OF_DUMPERROR) != 0) {
      changed = true;
      message_ = "";
      messageLength_ = 0;
      if (const auto formatter = ErrorsFormatter.load(std::memory_order_acquire); formatter != nullptr) {
        char* text = nullptr;
        formatter(common_.channel, common_.level, source_.error, &text, (flags & OF_DUMPERROR) == 0, nullptr, nullptr);
        if (text != nullptr) {
          SetMessage(text, std::strlen(text));
          std::free(text);
        }
      }
    }
  } else if (stale) {
    changed = true;
    if (source_.text != nullptr) {
      const auto formatter = FieldsFormatter.load(std::memory_order_acquire);
      if (source_.fields != nullptr && formatter != nullptr) {
        char* text = nullptr;
        formatter(source_.text, source_.fields, source_.count, &text);
        if (text != nullptr) {
          SetMessage(text, std::strlen(text));
          std::free(text);
        } else {
          SetMessage("", 0);
        }
      } else {
        std::string utf8;
        Common::ConvertToUtf8(utf8, source_.text, static_cast<std::size_t>(-1));
        heapMessage_ = std::move(utf8);
        message_ = heapMessage_.c_str();
        messageLength_ = heapMessage_.size();
      }
    } else if (source_.enter != nullptr || source_.leave != nullptr) {
      FormatScope(flags);
    } else if (source_.packetText != nullptr) {
      message_ = "";
      messageLength_ = 0;
    } else {
      FormatPrintf(flags);
    }
  }
  if (changed && (flags & BF_KEEP_ESCAPES) == 0 && messageLength_ >= 2 &&
      std::memchr(message_, '\x1b', messageLength_) != nullptr) {
    RemoveEscapeChars();
  }
  messageSet_ = true;
  formatFlags_ = flags;
  length = messageLength_;
  return message_;
}

bool LogEvent::RemoveEscapeChars() {
  // Work on an owned copy: the message may live in the printf scratch or a caller's text.
  std::string text(message_, messageLength_);
  bool removed = false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = text.find("\x1b[", from);
    if (hit == std::string::npos) break;
    const char* cursor = text.c_str() + hit;
    int attribute = 0;
    int foreground = 0;
    int background = 0;
    if (Colorizer::ParseSequence(cursor, attribute, foreground, background)) {
      text.erase(hit, static_cast<std::size_t>(cursor - (text.c_str() + hit)));
      removed = true;
      from = 0;
    } else {
      from = hit + 1;
    }
  }
  if (removed) {
    heapMessage_ = std::move(text);
    message_ = heapMessage_.c_str();
    messageLength_ = heapMessage_.size();
  }
  return removed;
}

const char* LogEvent::GetOutputBuffer(std::uint32_t flags, const PrefixParams& prefix, std::size_t& length) {
  // Asked again in the form it was last assembled in, as a back end that prepared the event
  // outside its lock does: the message is as it was formatted for these very flags.
  if (body_ != nullptr && messageSet_ && formatFlags_ == flags && bodyFlags_ == flags && prefix.text == nullptr &&
      !bodyHasPrefix_) {
    length = bodyLength_;
    return body_;
  }
  bool changed = false;
  std::size_t messageLength = 0;
  const char* message = FormatMessageText(flags, changed, messageLength);
  const bool hasPrefix = prefix.text != nullptr;
  if (!changed && body_ != nullptr && bodyFlags_ == flags && bodyHasPrefix_ == hasPrefix &&
      (!hasPrefix || (bodyLiteral_ == prefix.literal && bodyPrefix_ == prefix.text))) {
    length = bodyLength_;
    return body_;
  }
  std::string expanded;
  const char* prefixText = "";
  std::size_t prefixLength = 0;
  if (hasPrefix) {
    if (prefix.literal) {
      prefixText = prefix.text;
      prefixLength = std::strlen(prefix.text);
    } else {
      expanded = ProcessTemplate(prefix.text, {TPL_PID | TPL_PNAME | TPL_DATE | TPL_TARGET, common_.channel}, nullptr);
      prefixText = expanded.c_str();
      prefixLength = expanded.size();
    }
  }
  const bool signature = (flags & OF_SIGNATURE) != 0;
  const LineEnd* eol = (flags & OF_NATIVE_EOL) != 0 ? NativeEol : &PosixEol;
  const std::size_t eolLength = (flags & OF_NOLF) != 0 ? 0 : eol->length;
  const std::size_t signatureLength = signature ? kSignatureLength : 0;
  line_ = nullptr;
  bodyFlags_ = flags;
  bodyHasPrefix_ = hasPrefix;
  bodyLiteral_ = prefix.literal;
  if (hasPrefix) bodyPrefix_ = prefix.text;
  if (!hasPrefix && source_.packetLength == 0 && message == MessageBuffer() && eolLength <= kEolRoom) {
    // The message stays where it was formatted; the signature goes in front, the line end after.
    char* out = MessageBuffer() - signatureLength;
    if (signature) WriteSignature(out, common_.level, common_.module, common_.code);
    char* end = MessageBuffer() + messageLength;
    CopyBytes(end, eol->text, eolLength);
    end[eolLength] = '\0';
    body_ = out;
    bodyLength_ = signatureLength + messageLength + eolLength;
    bodyRoom_ = kMessageAt - signatureLength;
    length = bodyLength_;
    return body_;
  }
  const std::size_t total = signatureLength + prefixLength + messageLength + source_.packetLength + eolLength;
  char* out = inline_ + kLeadRoom;
  bodyRoom_ = kLeadRoom;
  if (total + 1 > kInlineSize) {
    heapBody_.resize(total + 1);
    out = heapBody_.data();
    bodyRoom_ = 0;
  }
  std::size_t at = 0;
  if (signature) {
    WriteSignature(out, common_.level, common_.module, common_.code);
    at = kSignatureLength;
  }
  CopyBytes(out + at, prefixText, prefixLength);
  at += prefixLength;
  CopyBytes(out + at, message, messageLength);
  at += messageLength;
  if (source_.packetLength != 0) {
    std::memcpy(out + at, source_.packetText, source_.packetLength);
    at += source_.packetLength;
  }
  CopyBytes(out + at, eol->text, eolLength);
  at += eolLength;
  out[at] = '\0';
  body_ = out;
  bodyLength_ = at;
  length = at;
  return body_;
}

const char* LogEvent::GetLine(std::uint32_t flags, const PrefixParams& prefix, std::size_t& length) {
  // Asked again in the form it was put together in, as a back end that prepared the event
  // outside its lock does: neither the body nor the leading fields have changed.
  if (line_ != nullptr && lineFlags_ == flags && messageSet_ && formatFlags_ == flags && bodyFlags_ == flags &&
      prefix.text == nullptr && !bodyHasPrefix_) {
    length = lineLength_;
    return line_;
  }
  constexpr std::uint32_t kLeadFlags = OF_TIMESTAMP | OF_TZD | OF_PNAME | OF_PID | OF_TID;
  std::size_t bodyLength = 0;
  const char* body = GetOutputBuffer(flags, prefix, bodyLength);
  if (line_ != nullptr && ((lineFlags_ ^ flags) & kLeadFlags) == 0) {
    length = lineLength_;
    return line_;
  }
  // The fields that are on, in line order, with their lengths. A stamp not made yet is written
  // straight into the line from the calendar: a copy would read it back while its stores are
  // still on their way to the cache.
  struct Part {
    const char* text;
    std::size_t length;
  } parts[4];
  int count = 0;
  std::size_t lead = 0;
  const auto add = [&](const char* text, std::size_t size) {
    parts[count++] = {text, size};
    lead += size;
  };
  const bool zoned = (flags & OF_TZD) != 0;
  const CalendarCache* freshStamp = nullptr;
  if ((flags & OF_TIMESTAMP) != 0) {
    if (!plainSet_) {
      freshStamp = &EventCalendar(time_, gmtOffset_, timeSet_);
      add(nullptr, zoned ? 24 + static_cast<std::size_t>(freshStamp->zoneLength) : 24);
    } else {
      const char* stamp = GetTimestamp(flags);
      add(stamp, zoned ? zonedLength_ : plainLength_);
    }
  }
  if ((flags & OF_PNAME) != 0) {
    const char* name = GetPName();
    add(name, std::strlen(name));
  }
  if ((flags & OF_PID) != 0) {
    const char* pid = GetPid();
    add(pid, pidLength_);
  }
  if ((flags & OF_TID) != 0) {
    const char* tid = GetTid();
    add(tid, tidLength_);
  }
  char* at = nullptr;
  if (lead <= bodyRoom_) {
    // The leading fields go in front of the body, which stays where it is.
    at = const_cast<char*>(body) - lead;
    line_ = at;
  } else {
    heapLine_.resize(lead + bodyLength);
    at = heapLine_.data();
    line_ = at;
    CopyBytes(at + lead, body, bodyLength);
  }
  for (int i = 0; i < count; ++i) {
    if (parts[i].text == nullptr) {
      WriteStamp(at, *freshStamp, time_.tv_nsec, zoned);
    } else {
      CopyBytes(at, parts[i].text, parts[i].length);
    }
    at += parts[i].length;
  }
  lineLength_ = lead + bodyLength;
  lineFlags_ = flags;
  length = lineLength_;
  return line_;
}

std::size_t LogEvent::GetOutputBuffer(std::uint32_t flags, const PrefixParams& prefix, std::vector<char>& out) {
  std::size_t length = 0;
  const char* line = GetLine(flags, prefix, length);
  out.assign(line, line + length);
  return length;
}

std::string ProcessTemplate(const char* text, const ProcessTemplateParam& param, unsigned* unresolved) {
  std::string out;
  if (text == nullptr) return out;
  static const struct {
    const char* name;
    std::uint32_t flag;
  } kPlaceholders[] = {{"{pid}", TPL_PID}, {"{pname}", TPL_PNAME}, {"{date}", TPL_DATE}, {"{target}", TPL_TARGET}};
  for (const char* at = text; *at != '\0';) {
    if (*at != '{') {
      out += *at++;
      continue;
    }
    bool matched = false;
    for (const auto& placeholder : kPlaceholders) {
      const std::size_t length = std::strlen(placeholder.name);
      if (std::strncmp(at, placeholder.name, length) != 0) continue;
      matched = true;
      if ((param.flags & placeholder.flag) == 0) {
        out.append(at, length);
        if (unresolved != nullptr) *unresolved |= placeholder.flag;
      } else if (placeholder.flag == TPL_PID) {
        out += std::to_string(GetCurrentProcessId());
      } else if (placeholder.flag == TPL_PNAME) {
        out += TrimExtension(GetExeName());
      } else if (placeholder.flag == TPL_DATE) {
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        char date[32];
        std::strftime(date, sizeof(date), "%Y-%m-%d-%H-%M-%S", &local);
        out += date;
      } else {
        out += param.target != nullptr ? param.target : "0";
      }
      at += length;
      break;
    }
    if (!matched) out += *at++;
  }
  return out;
}

const char* QualifiedFunction(const char* signature, int& length) {
  if (signature == nullptr) {
    length = 0;
    return "";
  }
  const char* paren = std::strchr(signature, '(');
  if (paren == nullptr) paren = signature + std::strlen(signature);
  const char* start = paren;
  while (start > signature && start[-1] != ' ') --start;
  length = static_cast<int>(paren - start);
  return start;
}

}  // namespace Logging
