/*
 * Writes small XML files into a temporary folder, runs ParseConfig on them and checks what the
 * global logger holds afterwards. The logger is shared by the whole process, so the fixture clears
 * it before and after each test. Most checks fetch a channel's settings back through Channel,
 * where null means that the document did not create it. Where the outcome is a complaint,
 * TraceLines must be called before Read so that the trace lines are recorded.
 */
#include "logging/xml_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "logging/channel_records.h"
#include "logging/manager.h"
#include "logging/testing/recording_tracer.h"
#include "logging/testing/temp_folder.h"

namespace Logging {
namespace {

class XmlConfig : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Brings the shared logger back to a known state. FilesChosenByType also calls it between two
  // reads, so that channels from the first cannot satisfy checks on the second.
  static void Reset() {
    GetLogger().RemoveAllChannels();
    GetLogger().SetDefaultChannelName("debugger");
    GetLogger().ClearStoppingMarkForTesting();
  }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // Read opens it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(folder_ + "/" + name) << text; }
  // The caller owns the config that GetChannel hands out. The existence check comes first, so a
  // missing channel gives null and can be tested with EXPECT_FALSE.
  static std::unique_ptr<ChannelConfig> Channel(const char* name) {
    ChannelConfig* config = nullptr;
    if (!GetLogger().ChannelExists(name, true)) return nullptr;
    GetLogger().GetChannel(name, config);
    return std::unique_ptr<ChannelConfig>(config);
  }
  // The self-trace lines from here on.
  Testing::RecordingTracer& TraceLines() {
    // Routes the logger's own trace channel into trace_. The logger keeps using that tracer until
    // the channels are removed, which TearDown does before the fixture's members are destroyed.
    _log_custom_channel_config record{};
    record.Head = {sizeof record, CT_CUSTOM, 1, 1, OF_NOLF, nullptr};
    record.TracerIf = trace_.Table();
    EXPECT_EQ(Logging_TuneChannel(LoggingTrace, &record.Head), 0);
    return trace_;
  }
  void Read(std::uint32_t type, const std::string& file, const std::string& exe) {
    // ParseConfig takes no lock itself, so the caller holds the manager's write lock around the
    // whole read.
    WriteLocker guard(GetLogger().Lock());
    ParseConfig(GetLogger(), folder_, file, type, exe);
  }

  // Must stay declared before folder_, which is initialized from its path.
  Testing::TempFolder temp_;
  const std::string folder_ = temp_.Path();
  Testing::RecordingTracer trace_;
};

TEST_F(XmlConfig, ElementsAndCommonAttributes) {
  Write("a.config", R"(<config><logging>
      <channel id="c" type="console" level="Warning" flags="timestamp tid" tid="false" msgprefix="P"/>
      <channel id="d" type="console" enabled="yes" level="error" stderr="0" nolf="1"/>
      <channel type="console"/>
      <channel id="bad" type="gate"/>
      <setlevel id="re:[cd]" level="critical_error"/>
      <link id="d" to="c"/>
      <redirect id="e" to="c"/>
      <default id="d"/>
      <deeper><channel id="hidden" type="console"/></deeper>
    </logging><other><channel id="o" type="console"/></other></config>)");
  Read(3, "a.config", "tool");
  const auto c = Channel("c");
  ASSERT_TRUE(c);
  // The "flags" attribute replaced the console defaults, and tid="false" then took OF_TID out
  // again.
  EXPECT_EQ(c->Flags, OF_TIMESTAMP);
  // level="Warning" has a capital and is read as 2; the later setlevel, whose pattern covers both
  // c and d, makes it 5.
  EXPECT_EQ(c->Level, 5u);
  EXPECT_EQ(c->MsgPrefix, "P");
  const auto d = Channel("d");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enabled) << "\"yes\" is not a number";
  // Without a "flags" attribute the type's defaults stay. stderr="0" adds OF_NOSTDERR and nolf="1"
  // adds OF_NOLF.
  EXPECT_EQ(d->Flags, kDefaultConsoleFlags | OF_NOSTDERR | OF_NOLF);
  EXPECT_EQ(GetLogger().GetDefaultChannel(), "d");
  // "gate" is no known type. The other two sit under "config/logging/deeper" and "config/other",
  // not directly under "config/logging".
  EXPECT_FALSE(Channel("bad"));
  EXPECT_FALSE(Channel("hidden"));
  EXPECT_FALSE(Channel("o"));
}

TEST_F(XmlConfig, FilesChosenByType) {
  const char* body = R"(<config><logging><channel id="%s" type="null"/></logging></config>)";
  // Each file defines a channel with the file's own name as id, so the channels that exist show
  // which files were read.
  for (const char* name : {"tool.config", "mytool.config", "tool.config.bak", "other.config"}) {
    char text[200];
    std::snprintf(text, sizeof(text), body, name);
    Write(name, text);
  }
  Read(1, "", "tool");
  EXPECT_TRUE(Channel("tool.config"));
  // Type 1 compares only the end of the path, and "mytool.config" ends with "tool.config".
  EXPECT_TRUE(Channel("mytool.config"));
  EXPECT_FALSE(Channel("tool.config.bak"));
  EXPECT_FALSE(Channel("other.config"));
  Reset();
  Read(2, "", "tool");
  EXPECT_TRUE(Channel("other.config"));
  EXPECT_FALSE(Channel("tool.config.bak"));
}

TEST_F(XmlConfig, RootNamedAfterTheExecutable) {
  Write("x.config", R"(<tool><logging><channel id="t" type="null"/></logging></tool>)");
  Write("y.config", R"(<wrong><logging><channel id="w" type="null"/></logging></wrong>)");
  // Type 2 reads both files, so only the root's name makes the difference; "tool.bin" is trimmed
  // to "tool". "wrong/logging" has 13 characters, fewer than the 14 of "config/logging", so the
  // walk still reaches the channel in it, but the paths differ and it is not applied.
  Read(2, "", "tool.bin");
  EXPECT_TRUE(Channel("t"));
  EXPECT_FALSE(Channel("w"));
}

// What a channel element of each file type gets for the attributes it leaves out. The channels
// are disabled, so that nothing is opened beside the test program.
TEST_F(XmlConfig, FileTypeAttributeDefaults) {
  Write("d.config", R"(<config><logging>
      <channel id="file" type="file" enabled="0"/>
      <channel id="file-day" type="file" oneday="true" enabled="0"/>
      <channel id="file-nan" type="file" maxsize="big" enabled="0"/>
      <channel id="shared" type="sharedfile" enabled="0"/>
      <channel id="shared-day" type="sharedfile" oneday="1" enabled="0"/>
      <channel id="scope" type="logscope" enabled="0"/>
      <channel id="scope-day" type="logscope" oneday="true" compress="Yes" enabled="0"/>
      <channel id="folder" type="filefolder" enabled="0"/>
    </logging></config>)");
  Read(3, "d.config", "tool");
  const struct {
    const char* id;
    std::uint32_t maxSize;
    // "file-nan" expects the same size as "file": a maxsize that is not a number falls back to the
    // default.
    bool oneDay;
  } files[] = {{"file", 1048576, false}, {"file-day", kUnlimited, true}, {"file-nan", 1048576, false}};
  for (const auto& expected : files) {
    SCOPED_TRACE(expected.id);
    const auto config = Channel(expected.id);
    // The cast also proves that the type attribute chose the right config class; a missing channel
    // gives null here too and ends the test at the ASSERT.
    const auto* file = dynamic_cast<const FileConfig*>(config.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->MaxSize, expected.maxSize);
    EXPECT_EQ(file->OneDay, expected.oneDay);
    EXPECT_TRUE(file->Append);
    EXPECT_EQ(file->Flags, kDefaultFlags);
  }
  // The default is 32 times that of a plain file, unless oneday lifts the limit.
  for (const auto& [id, maxSize] : {std::pair{"shared", 33554432u}, std::pair{"shared-day", kUnlimited}}) {
    SCOPED_TRACE(id);
    const auto config = Channel(id);
    const auto* shared = dynamic_cast<const SharedFileConfig*>(config.get());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->MaxSize, maxSize);
    EXPECT_EQ(shared->Timeout, 3000u);
    EXPECT_EQ(shared->Flags, kDefaultSharedFileFlags);
  }
  for (const auto& [id, maxSize, compression] :
       {std::tuple{"scope", 1048576u, std::uint32_t{LogScopeConfig::NONE}},
        std::tuple{"scope-day", kUnlimited, std::uint32_t{LogScopeConfig::GZIP}}}) {
    SCOPED_TRACE(id);
    const auto config = Channel(id);
    const auto* scope = dynamic_cast<const LogScopeConfig*>(config.get());
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->MaxSize, maxSize);
    EXPECT_EQ(scope->MaxFiles, 10u);
    EXPECT_EQ(scope->Compression, compression);  // without the attribute: plain text files
    EXPECT_EQ(scope->Extension, "log");
    EXPECT_EQ(scope->Folder, "");
    // The reader itself leaves the prefix empty, so the name is filled in after the config has
    // gone to the manager.
    EXPECT_EQ(scope->Prefix, id) << "an empty prefix becomes the channel name";
  }
  const auto config = Channel("folder");
  const auto* folder = dynamic_cast<const FileFolderConfig*>(config.get());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->MaxFiles, kUnlimited);
  EXPECT_EQ(folder->MaxSize, kUnlimited);
  EXPECT_EQ(folder->MaxAge, 168u);
  EXPECT_EQ(folder->ScanPeriod, 1800000u);
  // The joined text is empty only if all four parts are.
  EXPECT_EQ(folder->Folder + folder->File + folder->Prefix + folder->Extension, "");
}

TEST_F(XmlConfig, BrokenAndMissingFilesConfigureNothing) {
  // The channel element is complete, but logging and config are never closed. The parse fails
  // before any element is applied, so "z" must not exist.
  Write("broken.config", "<config><logging><channel id=\"z\" type=\"null\"/>");
  Testing::RecordingTracer& trace = TraceLines();
  Read(3, "broken.config", "tool");
  // A missing file is not reported as such: its stream delivers nothing, and the parser complains
  // about the empty input.
  Read(3, "absent.config", "tool");
  EXPECT_FALSE(Channel("z"));
  std::vector<std::string> errors;
  for (const std::string& line : trace.Texts()) {
    // rfind with position 0 can match only at the start, so this picks the lines with that prefix.
    if (line.rfind("XML parser error. Line ", 0) == 0) errors.push_back(line);
  }
  EXPECT_EQ(errors.size(), 2u) << "one line for each file";
}

// A property's text reaches the channel as UTF-8, a character outside the first plane as one
// four-byte sequence; the complaint about a dword that is no number quotes it.
TEST_F(XmlConfig, PropertyTextKeepsCharactersOutsideTheFirstPlane) {
  Write("p.config",
        "<config><logging><channel id=\"c\" type=\"console\">"
        "<property name=\"p\" type=\"dword\">\xF0\x9D\x84\x9E</property>"
        "<property name=\"q\" type=\"dword\">-3</property>"
        "</channel></logging></config>");
  Testing::RecordingTracer& trace = TraceLines();
  Read(3, "p.config", "tool");
  std::string value;
  EXPECT_EQ(GetLogger().GetProperty("c", "q", value), 0);
  // A valid dword stays stored as the text that was written; negative numbers are accepted.
  EXPECT_EQ(value, "-3");
  // The value that failed the check is not left behind, although PropReader sets it first and
  // never removes it itself.
  EXPECT_EQ(GetLogger().GetProperty("c", "p", value), LOGGING_RC_NO_SUCH_PROPERTY);
  const std::vector<std::string> lines = trace.Texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PropReader: invalid dword property: \xF0\x9D\x84\x9E"), lines.end());
}

}  // namespace
}  // namespace Logging
