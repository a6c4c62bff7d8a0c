#pragma once

// One event on its way to the back ends. The manager builds it on the logging thread and hands
// the same object to every channel that is to see it; each back end asks for its text with its
// own flags and prefix. Formatting is lazy and cached, so an event that reaches several channels
// is formatted once per distinct form.

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace Logging {

// Back-end flags that travel with a back end's output flags into the event.
inline constexpr std::uint32_t BF_KEEP_ESCAPES = 0x1;
inline constexpr std::uint32_t BF_LITERAL_PREFIX = 0x4000;
inline constexpr std::uint32_t BF_SERIALIZE = 0x8000;

struct CommonData {
  const char* channel = nullptr;
  int level = 0;
  std::uint16_t module = 0;
  std::uint16_t code = 0;
};

struct ScopeRecord {
  std::uint64_t id;
  std::int64_t startSeconds;
  int startMilliseconds;
};

struct SourceData {
  const unsigned short* text = nullptr;
  const _log_event_field* fields = nullptr;
  int count = 0;
  const _log_error_t* error = nullptr;
  const _log_line_tag* tag = nullptr;
  const char* format = nullptr;
  const char* packetText = nullptr;
  std::size_t packetLength = 0;
  ScopeRecord* enter = nullptr;
  ScopeRecord* leave = nullptr;
  bool exception = false;
};

struct PrefixParams {
  const char* text;  // null: no prefix
  bool literal;      // used unchanged; otherwise its placeholders are expanded per event
};

inline constexpr std::uint32_t TPL_PID = 1;
inline constexpr std::uint32_t TPL_PNAME = 2;
inline constexpr std::uint32_t TPL_DATE = 4;
inline constexpr std::uint32_t TPL_TARGET = 8;

struct ProcessTemplateParam {
  std::uint32_t flags;
  const char* target;
};

struct LineEnd {
  std::size_t length;
  const char* text;
};

extern const LineEnd PosixEol;
extern const LineEnd* const NativeEol;

// Where events take their time and identities from. Tests install their own source to get
// lines that do not depend on when and where they run.
struct EventEnvironment {
  timespec (*now)();
  std::uint64_t (*threadId)();
  std::uint32_t (*processId)();
};
void SetEventEnvironment(const EventEnvironment* environment);

class NetPacket;

class LogEvent {
 public:
  static constexpr std::size_t kInlineSize = 16384;
  static constexpr std::size_t kMaxPrintf = kInlineSize - 1;  // bytes with the NUL
  // Room in front of the body for the leading fields, so that the whole line is one run of
  // bytes without a copy of the body; longer leading fields take a copy of the line.
  static constexpr std::size_t kLeadRoom = 128;
  // A printf message is formatted where its body begins, behind room for the signature, and its
  // line end written after it: the body of the usual line is put together without a copy.
  static constexpr std::size_t kSignatureLength = 11;
  static constexpr std::size_t kEolRoom = 2;
  static constexpr std::size_t kMessageAt = kLeadRoom + kSignatureLength;

  LogEvent(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list args);
  LogEvent(const char* channel, std::uint16_t module, std::uint16_t code, int level, const unsigned short* text,
           const _log_event_field* fields, int count);
  LogEvent(const char* channel, int level, const _log_error_t* error);
  // A received gate packet: the sender's timestamp and thread, the packet's text; defined with
  // the packet formats.
  explicit LogEvent(const NetPacket& packet);
  ~LogEvent();
  LogEvent(const LogEvent&) = delete;
  LogEvent& operator=(const LogEvent&) = delete;

  const CommonData& GetCommonData() const { return common_; }
  const SourceData& GetSourceData() const { return source_; }
  int GetLevel() const { return common_.level; }

  const std::string& GetChannelID();
  std::string GetHive() const;
  bool ForRegularChannel() const;

  // The leading fields of a line, each computed once per event.
  const char* GetTimestamp(std::uint32_t flags);
  const char* GetTid();
  const char* GetPid();
  const char* GetPName();

  // The body: signature, prefix, message, packet text, line end.
  const char* GetOutputBuffer(std::uint32_t flags, const PrefixParams& prefix, std::size_t& length);
  // The whole line with its leading fields; 0 for an empty line.
  std::size_t GetOutputBuffer(std::uint32_t flags, const PrefixParams& prefix, std::vector<char>& out);
  // The same line in the event's own storage, valid until the event is asked for another form
  // or destroyed.
  const char* GetLine(std::uint32_t flags, const PrefixParams& prefix, std::size_t& length);
  // The length of the body at the end of the line GetLine gave last.
  std::size_t BodyLength() const { return bodyLength_; }

  bool IsAsync() const { return async_; }
  void MarkAsync() { async_ = true; }

  // The message text as formatted for these flags.
  const char* FormatMessageText(std::uint32_t flags, bool& changed, std::size_t& length);

  static void Initialize();
  // Forgets the per-thread calendar caches; for tests that change the zone.
  static void ResetTimeCache();

  static std::string Process;
  static char TZD[15];
  static std::atomic<_log_error_formatter_t> ErrorsFormatter;
  static std::atomic<_log_field_formatter_t> FieldsFormatter;

 private:
  void CreateTimestamp();
  void SetMessage(const char* text, std::size_t length);
  void FormatPrintf(std::uint32_t flags);
  void FormatScope(std::uint32_t flags);
  std::size_t AppendLineTag(char* out, std::size_t used, std::size_t limit, std::uint32_t flags) const;
  bool RemoveEscapeChars();

  CommonData common_;
  std::string channelId_;
  bool channelIdSet_ = false;
  SourceData source_;
  va_list args_;
  bool hasArgs_ = false;

  bool timeSet_ = false;
  timespec time_{};
  long gmtOffset_ = 0;
  char plainStamp_[32];
  char zonedStamp_[40];
  char tidText_[32];
  char pidText_[32];
  std::uint8_t plainLength_ = 0;
  std::uint8_t zonedLength_ = 0;
  std::uint8_t tidLength_ = 0;
  std::uint8_t pidLength_ = 0;
  bool plainSet_ = false;
  bool zonedSet_ = false;
  bool tidSet_ = false;
  bool pidSet_ = false;

  std::uint32_t formatFlags_ = 0;
  bool messageSet_ = false;
  const char* message_ = "";
  std::size_t messageLength_ = 0;
  std::string heapMessage_;
  char* MessageBuffer() { return messageArea_ + kMessageAt; }
  // The leading fields, the signature, the message of kInlineSize bytes with its NUL, the line end.
  char messageArea_[kMessageAt + kInlineSize + kEolRoom];

  const char* body_ = nullptr;
  std::size_t bodyLength_ = 0;
  std::uint32_t bodyFlags_ = 0;
  std::string bodyPrefix_;
  bool bodyHasPrefix_ = false;
  bool bodyLiteral_ = false;
  std::vector<char> heapBody_;
  std::size_t bodyRoom_ = 0;  // bytes free in front of body_ for the leading fields
  // The leading fields the line was put together with; the line is gone when the body changes.
  const char* line_ = nullptr;
  std::size_t lineLength_ = 0;
  std::uint32_t lineFlags_ = 0;
  std::vector<char> heapLine_;
  // kLeadRoom bytes for the leading fields, then the body.
  char inline_[kLeadRoom + kInlineSize];

  bool async_ = false;
};

// Expands "{pid}", "{pname}", "{date}" and "{target}" where enabled; a disabled one is kept
// and its bit added to *unresolved.
std::string ProcessTemplate(const char* text, const ProcessTemplateParam& param, unsigned* unresolved);
// The qualified name of a compiler-spelled signature: "int Mover::Run(int)" gives "Mover::Run".
const char* QualifiedFunction(const char* signature, int& length);

}  // namespace Logging
