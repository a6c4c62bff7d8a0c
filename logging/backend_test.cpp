/*
 * Checks back ends one at a time by configuring them and passing events straight to HandleEvent,
 * with no manager and no lock around the calls. The console tests read back what reached standard
 * output and standard error through CapturedStreams, while the custom back end is watched through
 * a recording tracer that also counts its references. The remaining tests look at return codes,
 * flags, links and properties. SetConfig comes before any event, since it builds the property
 * array, resolves the prefix and applies the configuration.
 */
#include "logging/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "logging/colorizer.h"
#include "logging/testing/captured_streams.h"
#include "logging/testing/recording_tracer.h"

namespace Logging {
namespace {

// Delivers one formatted event without PrepareEvent. The event's channel name is "con" whatever
// back end is passed, which is why the tracer test expects that name on its first event.
void Send(Backend& backend, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Send(Backend& backend, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogEvent event("con", level, nullptr, format, args);
  backend.HandleEvent(event);
  va_end(args);
}

// Keeps the signature on, so that each line begins with a level letter, eight digits and ": ".
ConsoleConfig PlainConsole(std::uint32_t extra = 0) {
  ConsoleConfig config;
  config.Flags = OF_SIGNATURE | extra;
  return config;
}

// Levels 3 and up go to standard error unless OF_NOSTDERR is set; the other stream has to stay
// empty in each case.
TEST(ConsoleBackend, WarningsToStandardErrorInformationToStandardOutput) {
  const struct {
    int level;
    std::uint32_t extra;
    bool toError;
  } cases[] = {{1, 0, false}, {2, 0, false},           {3, 0, true},           {4, 0, true},
               {5, 0, true},  {3, OF_NOSTDERR, false}, {5, OF_NOSTDERR, false}};
  for (const auto& c : cases) {
    ConsoleBackend backend;
    ASSERT_EQ(backend.SetConfig("con", PlainConsole(c.extra)), 0);
    Testing::CapturedStreams streams;
    Send(backend, c.level, "line %d", c.level);
    const std::string out = streams.Out();
    const std::string err = streams.Err();
    // The signature "I00000000: " takes 1 + 8 + 2 = 11 characters, so the text starts at offset
    // 11. This holds for each level, as only the letter changes.
    EXPECT_EQ((c.toError ? err : out).find("line"), 11u) << c.level;
    EXPECT_TRUE((c.toError ? out : err).empty()) << c.level;
  }
}

// These two replace the real terminal check, so that the result does not depend on where the tests
// run.
bool AlwaysTerminal(FILE*) { return true; }
bool NeverTerminal(FILE*) { return false; }

TEST(ConsoleBackend, EscapeSequencesOnlyOnATerminal) {
  ConsoleBackend backend;
  ASSERT_EQ(backend.SetConfig("con", PlainConsole(OF_HIGHLIGHT | OF_NOLF)), 0);
  {
    // Without a terminal the text's own sequences are dropped, the screen-clearing one included,
    // and OF_HIGHLIGHT adds no colour.
    Colorizer::SetTerminalTestForTesting(NeverTerminal);
    Testing::CapturedStreams streams;
    Send(backend, 2, "a \x1b[1mbold\x1b[0m b \x1b[2Jc");
    EXPECT_EQ(streams.Out(), "I00000000: a bold b c");
  }
  {
    Colorizer::SetTerminalTestForTesting(AlwaysTerminal);
    Testing::CapturedStreams streams;
    // The text leaves bold switched on. The expected line opens with the colour for level 3 and
    // ends with two resets, so nothing carries over into later output.
    Send(backend, 3, "w \x1b[1mbold");
    EXPECT_EQ(streams.Err(), "\x1b[1;33mW00000000: w \x1b[1mbold\x1b[0m\x1b[0m");
  }
  // The terminal check is set on Colorizer and not on this back end, so a replacement must not
  // stay in place for the tests that follow.
  Colorizer::SetTerminalTestForTesting(nullptr);
}

TEST(ConsoleBackend, PlainLineWithLeadingFields) {
  ConsoleBackend backend;
  ConsoleConfig config;
  config.Flags = OF_TID | OF_SIGNATURE;
  config.MsgPrefix = "[{pid}] ";
  ASSERT_EQ(backend.SetConfig("con", config), 0);
  // {pid} is resolved once, during SetConfig. With no placeholder left over the prefix counts as
  // literal, and the back end's initial flags must survive that change.
  EXPECT_NE(backend.GetFlags() & BF_LITERAL_PREFIX, 0u);
  EXPECT_EQ(backend.GetFlags() & (BF_SERIALIZE | BF_KEEP_ESCAPES),
            static_cast<std::uint32_t>(BF_SERIALIZE | BF_KEEP_ESCAPES));
  Testing::CapturedStreams streams;
  Send(backend, 2, "hi");
  const std::string out = streams.Out();
  const std::string expected = "I00000000: [" + std::to_string(getpid()) + "] hi\n";
  // Guards the subtractions below: the sizes are unsigned, so a shorter output would wrap around
  // and make substr throw.
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
  EXPECT_EQ(out.substr(0, out.size() - expected.size()), std::to_string(pthread_self()) + " ");
}

// Runs the same event with or without the PrepareEvent step that the manager takes before locking;
// both ways must give identical output.
void SendPrepared(Backend& backend, bool prepared, const char* format, ...) __attribute__((format(printf, 3, 4)));
void SendPrepared(Backend& backend, bool prepared, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogEvent event("con", 2, nullptr, format, args);
  if (prepared) backend.PrepareEvent(event);
  backend.HandleEvent(event);
  va_end(args);
}

// The line goes to the stream's descriptor directly; what the program left in the stream's
// buffer still comes out before it, a line longer than the stream's buffer (cut at the printf
// limit) goes out whole, and a line the manager had the event format before taking the
// channel's lock reads the same.
TEST(ConsoleBackend, TextLeftInTheStreamComesFirst) {
  const std::string big(20000, 'y');
  for (const bool prepared : {false, true}) {
    ConsoleBackend backend;
    ASSERT_EQ(backend.SetConfig("con", PlainConsole()), 0);
    Testing::CapturedStreams streams;
    std::fputs("program ", stdout);
    SendPrepared(backend, prepared, "line");
    std::fputs("between ", stdout);
    SendPrepared(backend, prepared, "%s", big.c_str());
    // No event follows to push this text out, yet Out() has to return it.
    std::fputs("after", stdout);
    EXPECT_EQ(streams.Out(),
              "program I00000000: line\nbetween I00000000: " + big.substr(0, LogEvent::kMaxPrintf - 1) + "\nafter")
        << prepared;
  }
}

TEST(NullBackend, KeepsNoOutputFlags) {
  NullBackend backend;
  NullConfig config;
  // With every bit set, a flag that survived would show. SetConfig copies the flags first and
  // ApplyConfig then clears them.
  config.Flags = 0xFFFFFFFF;
  ASSERT_EQ(backend.SetConfig("n", config), 0);
  EXPECT_EQ(backend.GetConfig().Flags, 0u);
}

// DebuggerBackend does not override SkipEvent, so this exercises the base class's decision. An
// event exactly at the configured level is kept.
TEST(Backend, SkipsDisabledAndLowEvents) {
  DebuggerBackend backend;
  DebuggerConfig config;
  config.Level = 3;
  ASSERT_EQ(backend.SetConfig("d", config), 0);
  // Never read, because the format "x" has no conversions.
  va_list none{};
  LogEvent low("d", 2, nullptr, "x", none);
  LogEvent high("d", 3, nullptr, "x", none);
  EXPECT_TRUE(backend.SkipEvent(low));
  EXPECT_FALSE(backend.SkipEvent(high));
  // Disabling wins over the level: the event that passed above is now skipped.
  config.Enabled = false;
  ASSERT_EQ(backend.SetConfig("d", config), 0);
  EXPECT_TRUE(backend.SkipEvent(high));
}

TEST(Backend, Links) {
  NullBackend backend;
  EXPECT_EQ(backend.AddLink("a"), 0);
  EXPECT_EQ(backend.AddLink("a"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_EQ(backend.GetLinks().size(), 1u);
  EXPECT_EQ(backend.RemoveLink("b"), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
  EXPECT_EQ(backend.RemoveLink("a"), 0);
  EXPECT_TRUE(backend.GetLinks().empty());
}

// A back end with built-in properties of every kind, as the file back ends publish them.
class PropertyBackend : public BaseBackend<DebuggerConfig, 0> {
 public:
  void HandleEvent(LogEvent&) override {}
  // SetConfig calls this each time, hence the clear. The entries point at members, which stay in
  // place because a back end cannot be copied.
  void BuildPropertyArray() override {
    properties_.clear();
    properties_.push_back({"size", false, PropertyDesc::DWORD, &size, nullptr, 0});
    // Both the value pointer and the accessor are null, so the constant 7 is the property's value.
    properties_.push_back({"fixed", true, PropertyDesc::DWORD, nullptr, nullptr, 7});
    properties_.push_back({"on", false, PropertyDesc::BOOL, &on, nullptr, 0});
    properties_.push_back({"path", false, PropertyDesc::STRING, &path, nullptr, 0});
  }
  // The largest 32-bit value, which would print as -1 if it were handled as signed.
  std::uint32_t size = 4294967295u;
  bool on = false;
  std::string path = "p";
};

TEST(Backend, Properties) {
  PropertyBackend backend;
  ASSERT_EQ(backend.SetConfig("x", DebuggerConfig()), 0);
  std::string text;
  EXPECT_EQ(backend.GetProperty("size", text), 0);
  EXPECT_EQ(text, "4294967295");
  EXPECT_EQ(backend.SetProperty("fixed", "1"), LOGGING_RC_READ_ONLY);
  EXPECT_EQ(backend.SetProperty("size", "ten"), LOGGING_RC_PROPERTY_TYPE_MISMATCH);
  // Hexadecimal input is accepted: 0x10 reads back as 16 below.
  EXPECT_EQ(backend.SetProperty("size", "0x10"), 0);
  unsigned value = 0;
  EXPECT_EQ(backend.GetDWordProperty("size", value), 0);
  EXPECT_EQ(value, 16u);
  // A non-zero number switches a BOOL on, and it reads back as "1", not as the "2" given.
  EXPECT_EQ(backend.SetProperty("on", "2"), 0);
  EXPECT_EQ(backend.GetProperty("on", text), 0);
  EXPECT_EQ(text, "1");
  EXPECT_EQ(backend.SetProperty("path", "/a b"), 0);
  EXPECT_EQ(backend.GetDWordProperty("path", value), LOGGING_RC_PROPERTY_TYPE_MISMATCH);
  // A name that is not built in creates a user property. Its text is kept as written, while the
  // number read from "12h" is hexadecimal 0x12, which is 18.
  EXPECT_EQ(backend.SetProperty("user", "12h"), 0);
  EXPECT_EQ(backend.GetProperty("user", text), 0);
  EXPECT_EQ(text, "12h");
  EXPECT_EQ(backend.GetDWordProperty("user", value), 0);
  EXPECT_EQ(value, 0x12u);
  EXPECT_EQ(backend.SetProperty("user", "abc"), LOGGING_RC_PROPERTY_TYPE_MISMATCH);
  // An empty or null value removes a user property, so here there is nothing to remove.
  EXPECT_EQ(backend.SetProperty("never", ""), LOGGING_RC_NO_SUCH_PROPERTY);
  EXPECT_EQ(backend.SetProperty("user", nullptr), 0);
  EXPECT_EQ(backend.GetProperty("user", text), LOGGING_RC_NO_SUCH_PROPERTY);
  EXPECT_EQ(backend.SetProperty("", "1"), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(backend.GetProperty(nullptr, text), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(backend.GetPropertyName(false), (std::vector<std::string>{"size", "fixed", "on", "path"}));
}

TEST(CustomBackend, PassesEventsToTheTracerByKind) {
  Testing::RecordingTracer tracer;
  {
    CustomBackend backend;
    CustomConfig config;
    EXPECT_EQ(backend.SetConfig("c", config), LOGGING_RC_INVALID_PARAM);  // no tracer
    config.SetTracer(tracer.Table());
    config.Flags = OF_SIGNATURE | OF_TIMESTAMP;
    config.MsgPrefix = "p:";
    ASSERT_EQ(backend.SetConfig("c#h", config), 0);
    // One reference is the tracer's own, one belongs to config, and one to the copy that SetConfig
    // made inside the back end.
    EXPECT_EQ(tracer.References(), 3);
    Send(backend, 2, "n=%d", 5);
    const unsigned short text[] = {'w', 0};
    // The wide text arrives without signature or prefix, and the channel name is cut at the '#'.
    LogEvent wide("c#hive", 7, 9, 3, text, nullptr, 0);
    backend.HandleEvent(wide);
    int error = 0;
    LogEvent failure("c", 4, &error);
    backend.HandleEvent(failure);
    const auto events = tracer.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "I00000000: p:n=5");  // one wide text, no line end, no timestamp
    EXPECT_EQ(events[0].channel, "con");
    EXPECT_EQ(events[1].channel, "c");
    EXPECT_EQ(events[1].text, "w");
    EXPECT_EQ(events[1].module, 7u);
    EXPECT_EQ(events[2].fields, -2);
  }
  // The block's end destroyed both the back end and config, and each gave its reference back.
  EXPECT_EQ(tracer.References(), 1);
}

}  // namespace
}  // namespace Logging
