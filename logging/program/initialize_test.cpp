/*
 * Checks starting and stopping the library, the channels this creates, the path of core events to
 * a channel, and the two formatters. The start-up tests work on the one process-wide manager, so
 * each must leave it stopped and without channels for the next. Scopes carry much of the meaning,
 * since leaving one runs the destructor under test. The formatter tests need no running library
 * and call the static functions directly.
 */
#include "logging/program/initialize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/channel_records.h"
#include "logging/manager.h"
#include "logging/testing/recording_tracer.h"
#include "logging/testing/temp_folder.h"

namespace Logging {
namespace {

// Spelled out unit by unit because InitConfig takes unsigned short, to which a u"" literal does
// not convert.
const unsigned short kFolder[] = {'/', 't', 'm', 'p', 0};

// Frees the text after copying it, so each formatter result may be passed in once only. The
// "<null>" marker keeps a missing text distinct from an empty one.
std::string Take(char* text) {
  std::string out = text != nullptr ? text : "<null>";
  std::free(text);
  return out;
}

TEST(InitConfig, OwnsItsTexts) {
  InitConfig config(kFolder, true, false, InitConfigBase::XML_EXE_NAME);
  EXPECT_STREQ(config.LogDir, "/tmp");
  EXPECT_EQ(config.ConfigDir, nullptr);
  EXPECT_EQ(config.ControlPipe, 1);
  EXPECT_EQ(config.Listener, 0);
  EXPECT_EQ(config.MinPort, 0u);
  EXPECT_EQ(config.XmlConfig, 1u);
}

// A fresh log folder under the temporary folder, removed with the object.
struct LogFolder {
  Testing::TempFolder temp;
  // Initialised from temp, so it must stay declared after it.
  std::string path = temp.Path();
  std::vector<unsigned short> wide;
  LogFolder() {
    wide.assign(path.begin(), path.end());
    // InitConfig gets no length and reads up to this zero.
    wide.push_back(0);
  }
};

TEST(Initialize, MainAndConsoleChannels) {
  LogFolder folder;
  InitConfig config(folder.wide.data(), false, false, InitConfigBase::XML_NONE);
  {
    Initialize first(config, "tandrel_helper", DefaultConsoleChannelID);
    EXPECT_NE(first.Cookie(), 0);
    LoggingManager& manager = GetLogger();
    EXPECT_EQ(manager.GetDefaultChannel(), "tandrel_helper");
    // Links are listed in the order they were made: the debugger first, then the console.
    EXPECT_EQ(manager.GetLinks("tandrel_helper"), (std::vector<std::string>{"debugger", "cout"}));
    ChannelConfig* console = nullptr;
    ASSERT_EQ(manager.GetChannel("cout", console), 0);
    EXPECT_EQ(console->GetType(), CT_CONSOLE);
    EXPECT_EQ(console->Flags, 0x1008f4u);
    // GetChannel hands out a configuration that the caller must delete.
    delete console;
    {
      // A second start-up while the first lives: refused, still configures, stops nothing.
      Initialize second(config, "other", nullptr);
      // A cookie of 0 makes the destructor of second skip the shutdown, which the next checks
      // confirm: the manager still has the cookie of first.
      EXPECT_EQ(second.Cookie(), 0);
    }
    EXPECT_EQ(manager.Cookie(), static_cast<std::uint32_t>(first.Cookie()));
    EXPECT_TRUE(manager.ChannelExists("other", true));
  }
  // Leaving the scope destroyed first, whose cookie was valid, so the library has stopped and
  // dropped its channels, including the one second had added.
  EXPECT_EQ(GetLogger().Cookie(), 0u);
  EXPECT_TRUE(GetLogger().GetChannels().empty());
}

TEST(Initialize, WithoutMainChannelNoChannelIsMade) {
  InitConfig config(nullptr, false, false, InitConfigBase::XML_NONE);
  // A null main channel skips ConfigureChannels as a whole, including the reading of the stored
  // configuration.
  Initialize start(config, nullptr, nullptr);
  EXPECT_NE(start.Cookie(), 0);
  EXPECT_TRUE(GetLogger().GetChannels().empty());
}

TEST(Initialize, CoreEventsReachTheDefaultChannel) {
  InitConfig config(nullptr, false, false, InitConfigBase::XML_NONE);
  Initialize start(config, nullptr, nullptr);
  // The count of bindings never goes down, so this test runs in full only when no earlier test in
  // the same process has made a Bind or Initialize.
  if (!start.IsRegistered()) GTEST_SKIP() << "an earlier binding of this process holds the registration";
  Testing::RecordingTracer tracer;
  _log_custom_channel_config record{};
  record.Head = {40, CT_CUSTOM, 1, 1, 0, nullptr};
  record.TracerIf = tracer.Table();
  ASSERT_EQ(Logging_TuneChannel("main", &record.Head), 0);
  ASSERT_EQ(Logging_SetDefaultChannel("main"), 0);
  const unsigned short text[] = {'c', 'o', 'r', 'e', 0};
  // Both numbers are wider than 16 bits on purpose, to show the cut made in Bind.
  Common::Event(Common::EventLevelDebug, 0x12345u, 0x67890u, text);
  Common::Event(Common::EventLevelError, Common::Error(COMMON_LINE_TAG, 0x40005, "bad"));
  const auto events = tracer.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "core");
  EXPECT_EQ(events[0].module, 0x2345u);  // cut to 16 bits
  EXPECT_EQ(events[0].code, 0x7890u);
  EXPECT_EQ(events[1].fields, -2);
  // The tracer is declared after start and so dies before it. The channel that uses its table has
  // to go here, as the shutdown in the destructor of start would come too late.
  Logging_TuneChannel("main", nullptr);
  GetLogger().RemoveAllChannels();
}

TEST(ErrorFormatter, TextsAndCodes) {
  const Common::Error error(COMMON_LINE_TAG, 0x4000E, "not supported");
  // 9 is neither expected result, so an output left unwritten would show.
  std::uint16_t module = 9;
  std::uint16_t code = 9;
  ErrorFormatter::FormatCommonError("c", 4, &error, nullptr, true, &module, &code);
  EXPECT_EQ(module, 4u);
  EXPECT_EQ(code, 0xEu);
  char* text = nullptr;
  ErrorFormatter::FormatCommonError("c", 4, &error, &text, true, nullptr, nullptr);
  EXPECT_EQ(Take(text), "not supported");
  ErrorFormatter::FormatCommonError("c", 4, &error, &text, false, nullptr, nullptr);
  const std::string dump = Take(text);
  EXPECT_NE(dump.find("not supported"), std::string::npos);
  EXPECT_NE(dump.find('\n'), std::string::npos);
  const Common::Error success;
  // A success must overwrite the 4 and 0xE left from the first call with zeros.
  ErrorFormatter::FormatCommonError("c", 4, &success, &text, true, &module, &code);
  EXPECT_EQ(Take(text), "");
  EXPECT_EQ(module, 0u);
  EXPECT_EQ(code, 0u);
}

TEST(FieldFormatter, Forms) {
  const unsigned short message[] = {'m', 0};
  // 0x20AC is the euro sign, which takes three bytes in UTF-8: e2 82 ac. It shows that wide values
  // are converted properly, not cut to bytes.
  const unsigned short wide[] = {0x20AC, 'x', 0};
  EventField fields[5] = {};
  fields[0].name = "n";
  fields[0].value.type = 0;
  fields[0].value.value.i = -5;
  fields[1].name = "w";
  fields[1].value.type = 4;
  fields[1].value.value.w = wide;
  fields[2].name = "b";
  fields[2].value.type = 8;
  fields[2].value.value.b = true;
  // A null name prints as nothing, leaving just ="0.5" in the result.
  fields[3].name = nullptr;
  fields[3].value.type = 2;
  fields[3].value.value.d = 0.5;
  fields[4].name = "odd";
  // No such type exists, so the value comes out empty while the name and quotes stay.
  fields[4].value.type = 99;
  char* text = nullptr;
  FieldFormatter::FormatField(message, reinterpret_cast<const _log_event_field*>(fields), 5, &text);
  EXPECT_EQ(Take(text), "m; n=\"-5\", w=\"\xe2\x82\xacx\", b=\"1\", =\"0.5\", odd=\"\"");
  FieldFormatter::FormatField(message, reinterpret_cast<const _log_event_field*>(fields), 0, &text);
  EXPECT_EQ(Take(text), "m");
  FieldFormatter::FormatField(message, nullptr, 0, nullptr);  // no text out: nothing
}

}  // namespace
}  // namespace Logging
