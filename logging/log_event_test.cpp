/*
 * Checks the exact bytes log events turn into, with clock, thread number and process number
 * replaced by fixed values and the zone set through TZ. A test picks an instant with At, builds a
 * LogEvent from a printf format, 16-bit text or an error, and compares the finished line with a
 * literal. Clock, zone, environment and the static members of LogEvent are shared by the whole
 * process, so the fixture installs what the tests need and takes it out afterwards. Template
 * expansion and function names are tested without the fixture, on the real clock and process.
 */
#include "logging/log_event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/channel_config.h"

namespace Logging {
namespace {

// The instant FixedNow hands out. TearDown leaves it alone, so a test that prints a timestamp has
// to set it first.
timespec g_now{};
timespec FixedNow() { return g_now; }
std::uint64_t FixedThread() { return 4321; }
std::uint32_t FixedProcess() { return 812; }
// Passed by address to SetEventEnvironment, hence static storage. Its 4321 and 812 are the thread
// and process numbers in the expected lines.
const EventEnvironment kFixed{FixedNow, FixedThread, FixedProcess};

// Pins the clock to a UTC instant and the zone to a TZ value for one test.
class LineFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    LogEvent::Initialize();
    // Saved before the test body runs, because some tests assign the static process name.
    savedProcess_ = LogEvent::Process;
    SetEventEnvironment(&kFixed);
  }
  void TearDown() override {
    SetEventEnvironment(nullptr);
    LogEvent::Process = savedProcess_;
    // The C library rereads TZ in tzset, and the cached time text still belongs to the test's
    // zone, so all three steps are needed to leave nothing of it behind.
    unsetenv("TZ");
    tzset();
    LogEvent::ResetTimeCache();
  }
  // Takes UTC fields, whatever the zone, and ms from 0 to 999, since tv_nsec must stay below one
  // second.
  static void At(const char* zone, int year, int month, int day, int hour, int minute, int second, long ms) {
    setenv("TZ", zone, 1);
    tzset();
    // The text of a second is reused while the second stays the same. ZoneDesignators asks for one
    // instant in several zones, so without this reset a line could show the zone before.
    LogEvent::ResetTimeCache();
    struct tm utc {};
    // struct tm counts years from 1900 and months from 0: May 2024 is stored as 124 and 4.
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the zone just set.
    g_now.tv_sec = timegm(&utc);
    g_now.tv_nsec = ms * 1000000L;
  }
  // The returned length decides where the line ends, not a terminator or the size of the buffer.
  // With literal false, placeholders in the prefix are expanded.
  static std::string Line(LogEvent& event, std::uint32_t flags, const char* prefix = nullptr, bool literal = true) {
    std::vector<char> out;
    const std::size_t length = event.GetOutputBuffer(flags, {prefix, literal}, out);
    return std::string(out.data(), length);
  }
  // A static member has no hidden this, so the format is argument 2 and the values start at 3 for
  // the compiler's check.
  static std::string Printf(std::uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    LogEvent event("main", 2, nullptr, format, args);
    // Made before va_end, so the arguments are still valid whenever the event reads them.
    std::string line = Line(event, flags);
    va_end(args);
    return line;
  }

  std::string savedProcess_;
};

TEST_F(LineFormat, DefaultFlagsInBerlin) {
  // Berlin is two hours ahead in May, so 05:08:09 UTC prints as 07:08:09, and 10 ms as three
  // digits, 010.
  At("Europe/Berlin", 2024, 5, 6, 5, 8, 9, 10);
  EXPECT_EQ(Printf(kDefaultFlags, "copied %d files", 3),
            "2024-05-06T07:08:09:010+02:00 4321 I00000000: copied 3 files\n");
}

TEST_F(LineFormat, ProcessNameAndIdWithoutZone) {
  At("Europe/Berlin", 2024, 5, 6, 5, 8, 9, 10);
  LogEvent::Process = "mover";
  const unsigned short text[] = {'d', 'i', 's', 'k', ' ', 'a', 'l', 'm', 'o', 's', 't', ' ', 'f', 'u', 'l', 'l', 0};
  // Module 0x12 and code 5 print as 00120005, and level 3 as W. Without OF_TZD a blank stands
  // between date and time instead of T.
  LogEvent event("main", 0x12, 5, 3, text, nullptr, 0);
  EXPECT_EQ(Line(event, OF_TIMESTAMP | OF_PNAME | OF_PID | OF_SIGNATURE),
            "2024-05-06 07:08:09:010 mover(812) W00120005: disk almost full\n");
}

void LogWithTag(std::string& line, std::uint32_t flags, const char* format, ...) {
  // Only the tag's address goes to the event, so the tag is declared first and outlives it.
  const _log_line_tag tag{"src/copy.cpp", "int Mover::Run(int)", 42};
  va_list args;
  va_start(args, format);
  LogEvent event("main", 2, &tag, format, args);
  std::vector<char> out;
  const std::size_t length = event.GetOutputBuffer(flags, {nullptr, true}, out);
  line.assign(out.data(), length);
  va_end(args);
}

TEST_F(LineFormat, LineTagAfterTheMessage) {
  At("Europe/Berlin", 2024, 5, 6, 5, 8, 9, 10);
  std::string line;
  // The function is cut down to its qualified name: return type and parameters go, and empty
  // parentheses follow.
  LogWithTag(line, kDefaultFlags | OF_DUMPLINE | OF_DUMPFUNCTION, "copied %d files", 3);
  EXPECT_EQ(line,
            "2024-05-06T07:08:09:010+02:00 4321 I00000000: copied 3 files file: src/copy.cpp line: 42 Mover::Run()\n");
  // The line feed comes after the tag, not after the message.
  LogWithTag(line, OF_DUMPLINE, "x");
  EXPECT_EQ(line, "x file: src/copy.cpp line: 42\n");
  LogWithTag(line, OF_DUMPFUNCTION | OF_NOLF, "x");
  EXPECT_EQ(line, "x Mover::Run()");
}

TEST_F(LineFormat, ZoneDesignators) {
  // POSIX TZ offsets are what must be added to local time to reach UTC, so their sign is the
  // reverse of the printed one: IST-5:30 lies east and gives +05:30.
  const struct {
    const char* zone;
    const char* stamp;
  } cases[] = {
      {"IST-5:30", "2024-05-06T10:38:09:010+05:30 "},
      {"BRT3", "2024-05-06T02:08:09:010-03:00 "},
      {"UTC0", "2024-05-06T05:08:09:010+00:00 "},
      // Under one hour west of UTC: the sign stays.
      {"NUT0:30", "2024-05-06T04:38:09:010-00:30 "},
      {"XST-0:45", "2024-05-06T05:53:09:010+00:45 "},
  };
  for (const auto& c : cases) {
    At(c.zone, 2024, 5, 6, 5, 8, 9, 10);
    EXPECT_EQ(Printf(OF_TIMESTAMP | OF_TZD | OF_NOLF, "%s", ""), c.stamp) << c.zone;
  }
}

// The designator is taken with the time itself, so it follows a daylight-saving change
// within a running process.
TEST_F(LineFormat, ZoneFollowsDaylightSavingChange) {
  // Summer time starts at 01:00 UTC on this day. One second after 01:59:59+01:00 the local clock
  // reads 03:00:00+02:00.
  At("Europe/Berlin", 2024, 3, 31, 0, 59, 59, 500);
  EXPECT_EQ(Printf(OF_TIMESTAMP | OF_TZD | OF_NOLF, "a"), "2024-03-31T01:59:59:500+01:00 a");
  At("Europe/Berlin", 2024, 3, 31, 1, 0, 0, 500);
  EXPECT_EQ(Printf(OF_TIMESTAMP | OF_TZD | OF_NOLF, "b"), "2024-03-31T03:00:00:500+02:00 b");
  // Winter time starts at 01:00 UTC, so 02:00:00 occurs twice this night. The designator +01:00
  // marks the second one.
  At("Europe/Berlin", 2024, 10, 27, 1, 0, 0, 0);
  EXPECT_EQ(Printf(OF_TIMESTAMP | OF_TZD | OF_NOLF, "c"), "2024-10-27T02:00:00:000+01:00 c");
}

// Lines of one thread reuse the text of their second and of their thread number until either
// changes: each line of a run across boundaries, and back, reads as if made on its own.
TEST_F(LineFormat, ConsecutiveLinesAcrossSecondsAndThreadNumbers) {
  At("Europe/Berlin", 2024, 12, 31, 22, 59, 59, 998);
  const time_t base = g_now.tv_sec;
  // The offsets cross a second, a year, a minute and an hour in local time, and one steps back.
  // Thread 0 must still print a digit, and UINT64_MAX gives the longest number, 20 digits.
  const struct {
    long seconds;  // from 22:59:59 UTC
    long ms;
    std::uint64_t thread;
    const char* line;
  } cases[] = {
      {0, 998, 4321, "2024-12-31T23:59:59:998+01:00 4321 a\n"},
      {0, 999, 4321, "2024-12-31T23:59:59:999+01:00 4321 a\n"},
      {1, 0, 4321, "2025-01-01T00:00:00:000+01:00 4321 a\n"},
      {1, 1, 7, "2025-01-01T00:00:00:001+01:00 7 a\n"},
      {0, 500, 7, "2024-12-31T23:59:59:500+01:00 7 a\n"},  // the clock set back
      {61, 999, 0, "2025-01-01T00:01:00:999+01:00 0 a\n"},
      {3601, 10, UINT64_MAX, "2025-01-01T01:00:00:010+01:00 18446744073709551615 a\n"},
      {3601, 11, 4321, "2025-01-01T01:00:00:011+01:00 4321 a\n"},
  };
  // Static because a lambda that converts to a function pointer cannot capture. The environment
  // below is static too, since it stays installed until TearDown, after the locals of this test
  // are gone.
  static std::uint64_t thread = 0;
  static const EventEnvironment kMoving{FixedNow, [] { return thread; }, FixedProcess};
  SetEventEnvironment(&kMoving);
  for (const auto& c : cases) {
    // Sets the clock directly instead of through At, which would empty the cache whose reuse is
    // being tested.
    g_now.tv_sec = base + c.seconds;
    g_now.tv_nsec = c.ms * 1000000L;
    thread = c.thread;
    EXPECT_EQ(Printf(OF_TIMESTAMP | OF_TZD | OF_TID, "a"), c.line);
  }
  // The thread is still 4321 from the last case. The second changes together with the form, from T
  // and zone to a blank and no zone.
  g_now.tv_sec = base + 1;
  g_now.tv_nsec = 0;
  EXPECT_EQ(Printf(OF_TIMESTAMP | OF_TID, "a"), "2025-01-01 00:00:00:000 4321 a\n");
}

TEST_F(LineFormat, SameEventInBothTimestampForms) {
  At("Europe/Berlin", 2024, 5, 6, 5, 8, 9, 10);
  // The format has no conversions, so the empty argument list is never read.
  va_list none{};
  LogEvent event("main", 2, nullptr, "m", none);
  EXPECT_EQ(Line(event, OF_TIMESTAMP | OF_NOLF), "2024-05-06 07:08:09:010 m");
  EXPECT_EQ(Line(event, OF_TIMESTAMP | OF_TZD | OF_NOLF), "2024-05-06T07:08:09:010+02:00 m");
  // OF_TZD without OF_TIMESTAMP prints nothing.
  EXPECT_EQ(Line(event, OF_TZD | OF_NOLF), "m");
}

// One event handed to channels of different forms one after the other, as the manager does,
// and then again in the reverse order: every form gives its own bytes whatever was asked before.
TEST_F(LineFormat, OneEventInTurnForEveryChannelForm) {
  At("Europe/Berlin", 2024, 5, 6, 5, 8, 9, 10);
  const std::string longName(200, 'p');  // longer than the room before the body
  const struct {
    std::uint32_t flags;
    const char* prefix;
    bool longProcess;
    const char* line;  // the process name stands for itself
  } cases[] = {
      {kDefaultFlags | BF_KEEP_ESCAPES, nullptr, false,
       "2024-05-06T07:08:09:010+02:00 4321 I00000000: copied 3 files\n"},
      {OF_TIMESTAMP | OF_TID, nullptr, false, "2024-05-06 07:08:09:010 4321 copied 3 files\n"},
      {OF_SIGNATURE | OF_NOLF, "[a] ", false, "I00000000: [a] copied 3 files"},
      {OF_TIMESTAMP | OF_TZD | OF_PNAME | OF_PID | OF_SIGNATURE, nullptr, true,
       "2024-05-06T07:08:09:010+02:00 {long}(812) I00000000: copied 3 files\n"},
      {OF_PNAME | OF_PID | OF_TID, nullptr, false, "mover(812) 4321 copied 3 files\n"},
      {kDefaultFlags | OF_DUMPLINE, nullptr, false,
       "2024-05-06T07:08:09:010+02:00 4321 I00000000: copied 3 files file: src/copy.cpp line: 42\n"},
      {OF_NOLF, nullptr, false, "copied 3 files"},
  };
  std::string line;
  const auto expected = [&](const char* text) {
    std::string want(text);
    // The 6 is the length of the placeholder {long}.
    if (const std::size_t at = want.find("{long}"); at != std::string::npos) want.replace(at, 6, longName);
    return want;
  };
  const auto ask = [&](LogEvent& event, const auto& c) {
    // The name changes while the event stays the same, so the expected lines hold only if it is
    // read when a line is put together, not when the event is built.
    LogEvent::Process = c.longProcess ? longName : "mover";
    std::size_t length = 0;
    // GetLine and GetOutputBuffer are two ways to the same line and must agree byte for byte.
    const char* whole = event.GetLine(c.flags, {c.prefix, true}, length);
    EXPECT_EQ(std::string(whole, length), expected(c.line)) << c.flags;
    EXPECT_EQ(Line(event, c.flags, c.prefix), expected(c.line)) << c.flags;
  };
  const _log_line_tag tag{"src/copy.cpp", "int Mover::Run(int)", 42};
  const auto run = [&](const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogEvent event("main", 2, &tag, format, args);
    for (const auto& c : cases) ask(event, c);
    // Going back through the table makes each pair of neighbouring forms meet in both orders, and
    // asks the last form twice running.
    for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) ask(event, *c);
    // The fields asked for by themselves after the line was put together without them.
    EXPECT_STREQ(event.GetTimestamp(OF_TZD), "2024-05-06T07:08:09:010+02:00 ");
    EXPECT_STREQ(event.GetTimestamp(0), "2024-05-06 07:08:09:010 ");
    EXPECT_STREQ(event.GetTid(), "4321 ");
    va_end(args);
  };
  run("copied %d files", 3);
}

TEST_F(LineFormat, Signatures) {
  // Levels 1 to 5 give D, I, W, E and C; 0 and 6 give a blank, which keeps the width. Module and
  // code follow as four upper-case hex digits each: 0xABCD and 0x12 become ABCD0012.
  const struct {
    int level;
    std::uint16_t module;
    std::uint16_t code;
    const char* signature;
  } cases[] = {{1, 0, 0, "D00000000: "}, {2, 0, 0, "I00000000: "},        {3, 0, 0, "W00000000: "},
               {4, 0, 0, "E00000000: "}, {5, 0, 0, "C00000000: "},        {6, 0, 0, " 00000000: "},
               {0, 0, 0, " 00000000: "}, {2, 0xABCD, 0x12, "IABCD0012: "}};
  const unsigned short text[] = {'t', 0};
  for (const auto& c : cases) {
    LogEvent event("x", c.module, c.code, c.level, text, nullptr, 0);
    EXPECT_EQ(Line(event, OF_SIGNATURE | OF_NOLF), std::string(c.signature) + "t");
  }
}

TEST_F(LineFormat, LongPrintfTextIsCutAndTheLineWrittenWhole) {
  At("UTC0", 2024, 5, 6, 5, 8, 9, 10);
  const std::string big(20000, 'a');
  const std::string line = Printf(kDefaultFlags, "%s", big.c_str());
  const std::string head = "2024-05-06T05:08:09:010+00:00 4321 I00000000: ";
  // Of 20000 characters 16382 are kept, and the 1 is the line feed. An ASSERT, because the substr
  // calls below would throw on a line shorter than the head.
  ASSERT_EQ(line.size(), head.size() + 16382 + 1);
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(head.size(), 16382), big.substr(0, 16382));
  EXPECT_EQ(line.back(), '\n');
}

TEST_F(LineFormat, LongTextEventIsNotCut) {
  std::vector<unsigned short> text(20000, 'b');
  text.push_back(0);
  LogEvent event("x", 0, 0, 2, text.data(), nullptr, 0);
  // The 20000 characters and a line feed; the closing zero is not counted. The printf limit does
  // not apply to text events.
  EXPECT_EQ(Line(event, 0).size(), 20001u);
}

TEST_F(LineFormat, EscapeRemoval) {
  // Colour sequences ending in m are removed, even with empty parameters as in [;m. Kept are
  // another final letter (2J), an unfinished sequence and the number 99. In the last case the
  // first introducer is unfinished and stays, while the complete sequence after it goes.
  const struct {
    const char* message;
    const char* plain;
  } cases[] = {
      {"\x1b[1;31mred\x1b[0m text", "red text"},
      {"\x1b[1mbold", "bold"},
      {"\x1b[2Jcleared", "\x1b[2Jcleared"},
      {"tail \x1b[", "tail \x1b["},
      {"\x1b[99mx", "\x1b[99mx"},
      {"a\x1b[;m b", "a b"},
      {"\x1b[\x1b[32mx", "\x1b[x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printf(OF_NOLF, "%s", c.message), c.plain) << c.message;
    va_list none{};
    // The message itself serves as the format, which works because none of the cases contains a
    // percent sign.
    LogEvent kept("x", 2, nullptr, c.message, none);
    EXPECT_EQ(Line(kept, OF_NOLF | BF_KEEP_ESCAPES), c.message);
  }
}

TEST_F(LineFormat, PrefixesPerChannel) {
  va_list none{};
  // The name is split at the # into channel and hive, while {target} still gives it whole. One
  // event serves all the prefixes, so none may stick from the call before.
  LogEvent event("mod#hive", 2, nullptr, "m", none);
  EXPECT_EQ(Line(event, OF_NOLF, "[a] "), "[a] m");
  EXPECT_EQ(Line(event, OF_NOLF, "[b] "), "[b] m");
  EXPECT_EQ(Line(event, OF_NOLF, "{target}: ", false), "mod#hive: m");
  EXPECT_EQ(Line(event, OF_NOLF, "{target}: ", true), "{target}: m");
  EXPECT_EQ(event.GetChannelID(), "mod");
  EXPECT_EQ(event.GetHive(), "hive");
  EXPECT_FALSE(event.ForRegularChannel());
}

TEST(Templates, Expansion) {
  unsigned unresolved = 0;
  const std::string pid = std::to_string(getpid());
  // A placeholder that is known but not allowed by the flags stays in the text and sets its bit in
  // unresolved. The unknown {x} stays as well but sets no bit.
  EXPECT_EQ(ProcessTemplate("{pid}-{pname}-{x}", {TPL_PID, nullptr}, &unresolved), pid + "-{pname}-{x}");
  EXPECT_EQ(unresolved, static_cast<unsigned>(TPL_PNAME));
  // Without a target name the placeholder becomes 0, and the unresolved pointer may be null.
  EXPECT_EQ(ProcessTemplate("{target}", {TPL_TARGET, nullptr}, nullptr), "0");
  EXPECT_EQ(ProcessTemplate("{target}", {TPL_TARGET, "ch"}, nullptr), "ch");
  EXPECT_EQ(ProcessTemplate(nullptr, {0, nullptr}, nullptr), "");
  const std::string date = ProcessTemplate("{date}", {TPL_DATE, nullptr}, nullptr);
  // The real clock is used here, so only the length and the dash after the year can be checked.
  EXPECT_EQ(date.size(), 19u);
  EXPECT_EQ(date[4], '-');
}

TEST(Templates, QualifiedFunction) {
  const struct {
    const char* signature;
    const char* name;
  } cases[] = {{"int Mover::Run(int)", "Mover::Run"},
               {"main", "main"},
               {"static void ns::A<int>::f() const", "ns::A<int>::f"},
               {"", ""}};
  for (const auto& c : cases) {
    int length = 0;
    // The name comes back as a start and a length, since it may end in the middle of the
    // signature. Text without a parenthesis, such as main, is taken whole.
    const char* at = QualifiedFunction(c.signature, length);
    EXPECT_EQ(std::string(at, static_cast<std::size_t>(length)), c.name);
  }
}

// Formatters registered by the program decide the text of error and field events.
void TestErrorFormatter(const char*, int, const _log_error_t*, char** text, bool textOnly, std::uint16_t* module,
                        std::uint16_t* code) {
  // Each output is optional, so each pointer is tested before it is written. The two numbers show
  // up in the signature as 0040001E.
  if (module != nullptr) *module = 0x40;
  if (code != nullptr) *code = 0x1E;
  if (text != nullptr) {
    // The text is allocated with Logging_Malloc, one byte longer for the terminator, and handed
    // over to the caller; it is not freed here.
    const char* value = textOnly ? "short" : "long\ndump";
    *text = static_cast<char*>(Logging_Malloc(static_cast<std::uint32_t>(std::strlen(value) + 1)));
    std::strcpy(*text, value);
  }
}

TEST_F(LineFormat, ErrorEventsUseTheFormatter) {
  // Only its address is used, and TestErrorFormatter never looks at the error it is given.
  int dummy = 0;
  {
    // With no formatter registered the event has zero module and code and no text.
    LogEvent event("x", 4, &dummy);
    EXPECT_EQ(Line(event, OF_SIGNATURE | OF_NOLF), "E00000000: ");
  }
  LogEvent::ErrorsFormatter.store(TestErrorFormatter);
  {
    LogEvent event("x", 4, &dummy);
    EXPECT_EQ(Line(event, OF_SIGNATURE | OF_NOLF), "E0040001E: short");
    // The same event gives the short or the long text depending on OF_DUMPERROR in each request.
    // OF_NOLF drops the closing line feed, not the one inside the text.
    EXPECT_EQ(Line(event, OF_SIGNATURE | OF_NOLF | OF_DUMPERROR), "E0040001E: long\ndump");
  }
  // The formatter is static and TearDown does not clear it, so later tests would otherwise still
  // get it.
  LogEvent::ErrorsFormatter.store(nullptr);
}

}  // namespace
}  // namespace Logging
