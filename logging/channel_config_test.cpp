/*
 * Checks that channel configurations keep their settings as they pass between objects, flat
 * records and the tagged byte stream, and that malformed records and streams are turned away. The
 * usual path runs from an object through CreateLogConfig or StoreToStream and back through Create
 * or RestoreFromStream. Objects from the factories are owned by a unique_ptr, while records go
 * back through Logging_FreeChannelConfig. The last tests cover the words for flags, levels, types
 * and compression.
 */
#include "logging/channel_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "logging/testing/recording_tracer.h"

namespace Logging {
namespace {

// Takes ints so that tag letters and values such as 0xf4 can share one braced list without a
// narrowing error.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The type appears twice: RestoreFromStream picks the class from the first, and the object reads
// the second as its own field. That gives 8 bytes in front and 8 + 5 + 8 + 8 + 8 = 37 for the
// object. Numbers are little-endian, so flags 0x1008f4 become f4 08 10 00, and an empty string
// still costs 8 bytes for tag and length.
TEST(ChannelConfig, DefaultConsoleSerialFormIsExactly45Bytes) {
  Serializer out;
  StoreToStream(out, ConsoleConfig());
  const auto expected = Bytes({'d', 'w', 'r', 'd', 2,    0,    0,    0,    // type in front
                               'd', 'w', 'r', 'd', 2,    0,    0,    0,    // Type
                               'b', 'o', 'o', 'l', 1,                      // Enabled
                               'd', 'w', 'r', 'd', 2,    0,    0,    0,    // Level
                               'd', 'w', 'r', 'd', 0xf4, 0x08, 0x10, 0,    // Flags
                               's', 't', 'r', ' ', 0,    0,    0,    0});  // MsgPrefix
  EXPECT_EQ(out.Data(), expected);
  EXPECT_EQ(out.Data().size(), 45u);
}

TEST(ChannelConfig, DefaultsOfEveryType) {
  struct Case {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t size;
  } cases[] = {{CT_NULL, kDefaultFlags, 32}, {CT_DEBUGGER, kDefaultFlags, 32},   {CT_CONSOLE, 0x1008f4, 32},
               {CT_FILE, kDefaultFlags, 48}, {CT_CUSTOM, kDefaultFlags, 40},     {CT_LOGSCOPE, kDefaultFlags, 72},
               {CT_GATE, kDefaultFlags, 48}, {CT_FILEFOLDER, kDefaultFlags, 80}, {CT_SHAREDFILE, 0x1030f4, 56}};
  for (const auto& c : cases) {
    std::unique_ptr<ChannelConfig> config(ChannelConfig::CreateDefault(c.type));
    ASSERT_NE(config, nullptr) << c.type;
    EXPECT_EQ(config->GetType(), c.type);
    EXPECT_TRUE(config->Enabled);
    EXPECT_EQ(config->Level, 2u);
    EXPECT_EQ(config->Flags, c.flags) << c.type;
    // The record is a separate allocation that the caller must free; the unique_ptr covers only
    // the object.
    _log_channel_config* record = config->CreateLogConfig();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Size, c.size) << c.type;
    EXPECT_EQ(record->Type, c.type);
    ASSERT_NE(record->MsgPrefix, nullptr);  // an empty string is an empty text, never null
    EXPECT_STREQ(record->MsgPrefix, "");
    Logging_FreeChannelConfig(record);
  }
  // Numbers without a configuration class must give null, not some fallback object.
  for (std::uint32_t type : {3u, 5u, 11u, 0xFFFFFFFFu}) EXPECT_EQ(ChannelConfig::CreateDefault(type), nullptr);
}

TEST(ChannelConfig, CreateRefusesBadRecords) {
  // Larger than the biggest record in the table, 80 bytes, so Create can read a whole record of
  // any accepted size; the alignment suits the pointers inside.
  alignas(8) unsigned char storage[128] = {};
  auto* head = reinterpret_cast<_log_channel_config*>(storage);
  struct Case {
    std::uint32_t size;
    std::uint32_t type;
    bool accepted;
  } cases[] = {{32, CT_CONSOLE, true},
               {48, CT_FILE, true},
               {56, CT_FILE, false},
               {48, CT_LOGSCOPE, false},
               {72, CT_LOGSCOPE, true},
               {32, 3, false},
               {40, 5, false},
               {31, CT_NULL, false},
               {80, CT_FILEFOLDER, true},
               {56, CT_SHAREDFILE, true},
               {48, CT_GATE, true},
               {40, CT_CUSTOM, true},
               {32, 11, false}};
  for (const auto& c : cases) {
    // Zeroed for each case so that every string and interface pointer is null and only size and
    // type decide the outcome.
    std::memset(storage, 0, sizeof(storage));
    head->Size = c.size;
    head->Type = c.type;
    std::unique_ptr<ChannelConfig> config(ChannelConfig::Create(head));
    // The size must match the type exactly: 56 is refused for a file record though it exceeds the
    // needed 48, and 48 is refused for logscope though it suits a file. 31 falls one byte short of
    // the head.
    EXPECT_EQ(config != nullptr, c.accepted) << c.size << "/" << c.type;
  }
  EXPECT_EQ(ChannelConfig::Create(nullptr), nullptr);
}

TEST(ChannelConfig, FileRecordConvertsEveryField) {
  _log_file_channel_config record{};
  record.Head = {48, CT_FILE, 0, 4, 0x30, "pre"};
  record.Append = 0;
  // A record flag is true for any nonzero value, so 7 has to arrive as true.
  record.OneDay = 7;
  record.MaxSize = 99;
  // A null text in a record becomes an empty string in the object.
  record.File = nullptr;
  std::unique_ptr<ChannelConfig> config(ChannelConfig::Create(&record.Head));
  ASSERT_NE(config, nullptr);
  const auto& file = static_cast<const FileConfig&>(*config);
  EXPECT_FALSE(file.Enabled);
  EXPECT_EQ(file.Level, 4u);
  EXPECT_EQ(file.Flags, 0x30u);
  EXPECT_EQ(file.MsgPrefix, "pre");
  EXPECT_FALSE(file.Append);
  EXPECT_TRUE(file.OneDay);
  EXPECT_EQ(file.MaxSize, 99u);
  EXPECT_EQ(file.File, "");
}

// OneDay of file and sharedfile survives every form: record, copy and the serial stream.
TEST(ChannelConfig, OneDaySurvivesEveryConversion) {
  FileConfig file("a.log", true, 10, true);
  SharedFileConfig shared;
  shared.OneDay = true;
  shared.File = "s.log";
  for (const ChannelConfig* source :
       {static_cast<const ChannelConfig*>(&file), static_cast<const ChannelConfig*>(&shared)}) {
    _log_channel_config* record = source->CreateLogConfig();
    std::unique_ptr<ChannelConfig> fromRecord(ChannelConfig::Create(record));
    // Freed before the object is used again, so the object must hold its own copy of the file
    // name.
    Logging_FreeChannelConfig(record);
    std::unique_ptr<ChannelConfig> copy(fromRecord->Clone());
    Serializer out;
    StoreToStream(out, *copy);
    Deserializer in(out.Data());
    std::unique_ptr<ChannelConfig> restored(RestoreFromStream(in));
    ASSERT_NE(restored, nullptr);
    // Nothing may be left over: a field that is written but not read back would show up here as
    // remaining bytes.
    EXPECT_EQ(in.Remaining(), 0u);
    if (restored->GetType() == CT_FILE) {
      EXPECT_TRUE(static_cast<FileConfig&>(*restored).OneDay);
      EXPECT_EQ(static_cast<FileConfig&>(*restored).File, "a.log");
    } else {
      EXPECT_TRUE(static_cast<SharedFileConfig&>(*restored).OneDay);
      EXPECT_EQ(static_cast<SharedFileConfig&>(*restored).File, "s.log");
    }
  }
}

TEST(ChannelConfig, EveryTypeRoundTripsThroughTheStream) {
  LogScopeConfig scope("main", 5, 6, LogScopeConfig::OLD, true);
  scope.Folder = "f";
  GateConfig gate(24100, nullptr, "[x] ", false);
  // The four numbers differ, so a reader that takes them in another order than the writer produces
  // different bytes on the second pass.
  FileFolderConfig folder("dir", "p", "txt", 3, 4, 5, 6, "file");
  const ChannelConfig* sources[] = {&scope, &gate, &folder};
  for (const ChannelConfig* source : sources) {
    Serializer out;
    StoreToStream(out, *source);
    Deserializer in(out.Data());
    std::unique_ptr<ChannelConfig> restored(RestoreFromStream(in));
    ASSERT_NE(restored, nullptr);
    Serializer again;
    StoreToStream(again, *restored);
    // Comparing the bytes of a second write covers all streamed fields without naming them one by
    // one.
    EXPECT_EQ(again.Data(), out.Data()) << source->GetType();
  }
  // The gate was built with a null host, which the constructor replaces with the loopback address.
  EXPECT_EQ(gate.Server, "127.0.0.1");
  EXPECT_EQ(gate.MsgPrefix, "[x] ");
}

TEST(ChannelConfig, StreamReaderReportsWhereItFailed) {
  Serializer out;
  StoreToStream(out, FileConfig("x", true, 1, false));
  const auto& full = out.Data();
  // Cut inside the Append value: the failing value starts after the common part.
  const std::size_t commonEnd = 8 + 8 + 5 + 8 + 8 + 8;
  // commonEnd is 45, the outer type plus the common fields with an empty prefix. The cut leaves 48
  // bytes, three of them from Append, and the reader must report 45, where the value starts, not
  // 48, where the data ends.
  Deserializer in(full.data(), commonEnd + 3);
  try {
    // The delete runs only if no exception comes; on a failed read RestoreFromStream has already
    // deleted its half-built object.
    delete RestoreFromStream(in);
    FAIL() << "no throw";
  } catch (std::uint64_t offset) {
    EXPECT_EQ(offset, commonEnd);
    EXPECT_EQ(in.Offset(), commonEnd);
  }
  // A wrong tag fails at the tag itself.
  std::vector<std::uint8_t> bad(full);
  // Byte 8 is the first tag letter of the inner Type, so the outer type still reads well and the
  // failure arises while the object is being read.
  bad[8] = 'X';
  Deserializer wrong(bad);
  EXPECT_THROW(delete RestoreFromStream(wrong), std::uint64_t);
  // A string whose length runs past the end.
  Serializer s;
  s.PutString("abc");
  // "abc" takes 4 + 4 + 3 = 11 bytes; dropping one leaves a length of 3 with two characters behind
  // it. The reported offset is that of the string's tag, 0.
  std::vector<std::uint8_t> shortString(s.Data().begin(), s.Data().end() - 1);
  Deserializer cut(shortString);
  try {
    cut.GetString();
    FAIL();
  } catch (std::uint64_t offset) {
    EXPECT_EQ(offset, 0u);
  }
}

TEST(ChannelConfig, UnknownTypeInStreamGivesNothingAndReadsNoMore) {
  Serializer out;
  out.PutDword(3);
  out.PutDword(3);
  Deserializer in(out.Data());
  EXPECT_EQ(RestoreFromStream(in), nullptr);
  // The second number stays unread, since without a class nothing tells how the rest is laid out.
  EXPECT_EQ(in.Offset(), 8u);
}

// A stream whose inner type disagrees with its outer one would give an object whose class
// does not match its type; the back end chosen by the type would then read the wrong class.
TEST(ChannelConfig, StreamWithMismatchedInnerTypeIsRefused) {
  Serializer out;
  out.PutDword(CT_CONSOLE);
  // This operator writes the object without the leading type that StoreToStream adds, so the
  // stream says console outside and file inside.
  FileConfig() >> out;
  Deserializer in(out.Data());
  EXPECT_THROW(delete RestoreFromStream(in), std::uint64_t);
}

TEST(ChannelConfig, CustomConfigHoldsExactlyOneReference) {
  Testing::RecordingTracer tracer;
  _log_custom_channel_config record{};
  record.Head = {40, CT_CUSTOM, 1, 2, kDefaultFlags, nullptr};
  record.TracerIf = tracer.Table();
  {
    std::unique_ptr<ChannelConfig> config(ChannelConfig::Create(&record.Head));
    // The tracer starts with one reference of its own; the object adds the second and its clone
    // the third, and leaving the block drops both.
    EXPECT_EQ(tracer.References(), 2);
    std::unique_ptr<ChannelConfig> copy(config->Clone());
    EXPECT_EQ(tracer.References(), 3);
    _log_channel_config* back = copy->CreateLogConfig();  // borrowed, no reference
    EXPECT_EQ(tracer.References(), 3);
    Logging_FreeChannelConfig(back);
  }
  EXPECT_EQ(tracer.References(), 1);
}

TEST(ChannelConfig, FlagWords) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint32_t flags;
  } cases[] = {{"Timestamp", true, 0x10},
               {"0x800", true, 0x800},
               {"800h", true, 0x800},
               {"800H", true, 0x800},
               {"10000h", true, 0},
               {"12x", false, 0},
               {"sign", true, 0x40},
               {"OF_NOSTDERR", true, 0x200000},
               {"", true, 0},
               {"4", true, 0x4},
               {"3", true, 0},
               {"1048576", true, 0x100000},
               {"0xffffffff", true, 0x303ffc},
               {"zz", false, 0},
               {"0x", true, 0}};
  // Numbers may be decimal, 0x-prefixed or h-suffixed, and bits outside 0x303ffc are dropped
  // without an error: "3" and "10000h" are accepted yet give 0.
  for (const auto& c : cases) {
    std::uint32_t flags = 0;
    EXPECT_EQ(AppendFlag(c.text, flags), c.accepted) << c.text;
    EXPECT_EQ(flags, c.flags) << c.text;
  }
  std::uint32_t kept = 0x10;
  // A refused word must leave flags gathered earlier as they were.
  EXPECT_FALSE(AppendFlag("12x", kept));
  EXPECT_EQ(kept, 0x10u);
}

TEST(ChannelConfig, TextForms) {
  // The names do not follow bit order: OF_TIMESTAMP, 0x10, comes first although the lower bit 0x4
  // is set too.
  EXPECT_EQ(GetFlagsString(0x1000f4), "OF_TIMESTAMP | OF_TZD | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_NATIVE_EOL");
  EXPECT_EQ(GetFlagsString(0), "<none>");
  EXPECT_EQ(GetFlagsString(0x3), "<none>");
  EXPECT_EQ(ParseCompression("YES"), LogScopeConfig::GZIP);
  EXPECT_EQ(ParseCompression("Old"), LogScopeConfig::OLD);
  // The enumerator's own name is not a keyword, and an unknown word gives NONE instead of an
  // error.
  EXPECT_EQ(ParseCompression("gzip"), LogScopeConfig::NONE);
  std::uint32_t level = 0;
  EXPECT_TRUE(StringToLevel("Critical", level));
  EXPECT_EQ(level, 5u);
  // A preset value no level uses shows that a failed parse leaves the output alone.
  level = 9;
  EXPECT_FALSE(StringToLevel("5", level));
  EXPECT_EQ(level, 9u);
  EXPECT_TRUE(StringToLevel("WARN", level));
  EXPECT_EQ(level, 3u);
  for (std::uint32_t l = 1; l <= 6; ++l) {
    std::uint32_t back = 0;
    EXPECT_TRUE(StringToLevel(GetLevelString(l).c_str(), back));
    EXPECT_EQ(back, l);
  }
  EXPECT_EQ(GetLevelString(7), "");
  EXPECT_EQ(GetTypeString(CT_FILEFOLDER), "filefolder");
  EXPECT_EQ(GetTypeString(3), "");
}

}  // namespace
}  // namespace Logging
