/*
 * Checks the command language from its parsing helpers up to whole sessions. The first tests call
 * the word splitter and the number parsers directly, while the fixture's tests send command lines
 * to the one logger that GetLogger returns and compare the exact reply text. Because that logger
 * is shared, the fixture resets it around each of its tests. Within a table of steps, each line
 * acts on the channels and settings left by the lines before it, so reordering or inserting a step
 * can change later replies.
 */
#include "logging/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "logging/manager.h"
#include "logging/platform.h"
#include "logging/text_number.h"

namespace Logging {
namespace {

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Runs before and after each test, so neither channels left by earlier code nor those made here
  // reach the next test.
  static void Reset() {
    GetLogger().RemoveAllChannels();
    // The name is set although no such channel exists at this point; the first "default" reply in
    // ReplyTable, "name=debugger", depends on it.
    GetLogger().SetDefaultChannelName("debugger");
    GetLogger().ClearStoppingMarkForTesting();
  }
  // With a null reply channel the answer comes back only through the string, which starts empty
  // for every command.
  static std::string Run(const std::string& line) {
    std::string reply;
    HandleCommand(GetLogger(), nullptr, reply, line);
    return reply;
  }
};

TEST(CommandWords, SplitKeepsEmptyWords) {
  EXPECT_EQ(SplitCommandWords(""), std::vector<std::string>{""});
  // The leading blank yields an empty command word, which is why " list" is answered as
  // unsupported in ReplyTable.
  EXPECT_EQ(SplitCommandWords(" list"), (std::vector<std::string>{"", "list"}));
  EXPECT_EQ(SplitCommandWords("tune  console"), (std::vector<std::string>{"tune", "", "console"}));
  EXPECT_EQ(SplitCommandWords("a\tb c"), (std::vector<std::string>{"a\tb", "c"}));
}

TEST(CommandWords, NumbersAndBooleans) {
  EXPECT_EQ(ParseDword("-1"), 4294967295u);
  EXPECT_EQ(ParseDword("  +12abc"), 12u);
  EXPECT_EQ(ParseDword("x"), 0u);
  // The two ends clamp differently: too large a positive number stops at the unsigned 32-bit
  // maximum, too small a negative one at the signed 32-bit minimum, whose bits read as 2147483648.
  EXPECT_EQ(ParseDword("99999999999"), 4294967295u);
  EXPECT_EQ(ParseDword("-99999999999"), 2147483648u) << "clamped, not wrapped to 1";
  // Reduction modulo 2^32 would turn this value into 1, so this input tells clamping from
  // wrapping.
  EXPECT_EQ(ParseDword("-4294967295"), 2147483648u);
  EXPECT_EQ(ParseDword("-2147483648"), 2147483648u);
  EXPECT_TRUE(ParseBool("YES"));
  EXPECT_TRUE(ParseBool("True"));
  EXPECT_FALSE(ParseBool("on"));
  EXPECT_EQ(FormatReturnCode(6), "LOGGING_RC_CHANNEL_DOES_NOT_EXIST");
  EXPECT_EQ(FormatReturnCode(11), "LOGGING_RC_READ_ONLY");
  EXPECT_EQ(FormatReturnCode(12), "12");
}

// Stricter than ParseDword: trailing characters fail the whole text instead of ending the number.
// Hexadecimal digits need exactly one marker, so "1Fh" gives 1*16+15=31, while "1F" and "0x1Fh"
// are refused. Empty text counts as 0, but a lone blank fails.
TEST(PropertyNumbers, Syntax) {
  const struct {
    const char* text;
    bool ok;
    std::int64_t value;
  } cases[] = {{"", true, 0},
               {"42", true, 42},
               {" -3", true, -3},
               {"+7", true, 7},
               {"0x1F", true, 31},
               {"0X1f", true, 31},
               {"1Fh", true, 31},
               {"-10H", true, -16},
               {"12 3", false, 0},
               {"4a", false, 0},
               {"1F", false, 0},
               {"3 ", false, 0},
               {" ", false, 0},
               {"x1", false, 0},
               {"0x1Fh", false, 0},
               {"h", true, 0},
               {"99999999999999999999", true, INT64_MAX}};
  for (const auto& c : cases) {
    // Starting from 5 shows that a successful parse of "" or "h" really stores 0. After a failed
    // parse the value is not checked.
    std::int64_t value = 5;
    EXPECT_EQ(StrTol(c.text, value), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
  }
}

// Property values take a sign and both hexadecimal forms; a word must fit 32 bits.
TEST_F(Commands, PropertyNumbersFollowThePropertySyntax) {
  // The same -1 shape reads back differently by property: n stays signed, while maxSize becomes
  // 4294967295. 4294967296 is one past 32 bits and is refused, and the later timeout=32 shows that
  // failed sets leave the old value. The timeout given to tune is clamped rather than refused.
  const struct {
    const char* line;
    const char* reply;
  } steps[] = {
      {"tune s sharedfile file=s.log", "ok"},
      {"prop s n=-3", "ok"},
      {"prop s n", "props=1,n=-3"},
      {"prop s maxSize=-1", "ok"},
      {"prop s maxSize", "maxSize=4294967295"},
      {"prop s timeout=0x10", "ok"},
      {"prop s timeout", "timeout=16"},
      {"prop s timeout=20h", "ok"},
      {"prop s timeout", "timeout=32"},
      {"prop s timeout=4294967296", "Error: unable to set property: LOGGING_RC_PROPERTY_TYPE_MISMATCH"},
      {"prop s timeout=12 3", "Error: unable to set property: LOGGING_RC_PROPERTY_TYPE_MISMATCH"},
      {"prop s timeout", "timeout=32"},
      {"tune t sharedfile file=t.log,timeout=-99999999999", "ok"},
      {"prop t timeout", "timeout=2147483648"},
  };
  for (const auto& step : steps) EXPECT_EQ(Run(step.line), step.reply) << step.line;
}

// One session of commands, each with the reply it must give, run in order.
TEST_F(Commands, ReplyTable) {
  // Failed commands must leave no trace: none of the refused "tune x" lines appears in the list,
  // and the bad flag leaves c2 with the two flags set before. After "default c", the word
  // <default> addresses c, so "disable <default>" shows up as enabled=0 on c.
  const struct {
    const char* line;
    const char* reply;
  } steps[] = {
      {"", "Error: unsupported command"},
      {" list", "Error: unsupported command"},
      {"bogus", "Error: unsupported command"},
      {"LIST", ""},
      {"tune c console", "ok"},
      {"tune c2 Console", "ok"},
      {"tune x file", "Error: invalid file name"},
      {"tune x sharedfile timeout=5", "Error: invalid file name"},
      {"tune x filefolder prefix=a", "Error: invalid file name"},
      {"tune x gate", "Error: unable to tune channel: LOGGING_RC_INVALID_PARAM"},
      {"tune", "Error: invalid parameters"},
      {"list",
       "name=c,type=console,enabled=1,level=INFORMATION,default=0;"
       "name=c2,type=console,enabled=1,level=INFORMATION,default=0"},
      {"default", "name=debugger"},
      {"default c", "ok"},
      {"default", "name=c"},
      {"default <default>", "Error: unable to set default channel: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"default a b", "Error: invalid parameters"},
      {"disable <default>", "ok"},
      {"list",
       "name=c,type=console,enabled=0,level=INFORMATION,default=1;"
       "name=c2,type=console,enabled=1,level=INFORMATION,default=0"},
      {"enable c", "ok"},
      {"enable", "Error: invalid parameters"},
      {"enable re:c.*", "Error: unable to retrieve channel config: LOGGING_RC_INVALID_PARAM"},
      {"level c", "INFORMATION"},
      {"level c warning", "ok"},
      {"level c", "WARNING"},
      {"level c loud", "Error: invalid level identifier"},
      {"flags c2 timestamp tid", "ok"},
      {"flags c2 timestamp nonsense", "Error: invalid flag: nonsense"},
      {"flags c2", "flags=OF_TIMESTAMP | OF_TID"},
      {"link c2 c", "ok"},
      {"link c2 missing", "Error: unable to link channels: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"config c2",
       "name=c2,type=console,enabled=yes,level=INFORMATION,flags=OF_TIMESTAMP | OF_TID,msgprefix=,"
       "redirect=<not redirected>,links=<no links>;"},
      {"unlink c2 c", "ok"},
      {"redirect c2 c", "ok"},
      {"config c2",
       "name=c2,type=console,enabled=yes,level=INFORMATION,flags=OF_TIMESTAMP | OF_TID,msgprefix=,"
       "redirect=c,links=<no links>;"},
      {"redirect c2 <self>", "ok"},
      {"prop c2 p=1 2", "Error: unable to set property: LOGGING_RC_PROPERTY_TYPE_MISMATCH"},
      {"prop c2 p=12", "ok"},
      {"prop c2 p", "props=1,p=12"},
      {"prop c2 q", "Error: unable to get property: LOGGING_RC_NO_SUCH_PROPERTY"},
      {"prop c2", "Error: invalid parameters"},
      {"trace a b", "Error: tracepoint with specified id is not registered"},
      {"trace a b c", "Error: invalid parameters"},
      {"delete c2", "ok"},
      {"delete c2", "Error: unable to delete channel: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
  };
  // A mismatch does not stop the loop, so one wrong reply may bring further failures in steps that
  // build on it; look at the first one reported.
  for (const auto& step : steps) EXPECT_EQ(Run(step.line), step.reply) << step.line;
  const std::string config = Run("config <default>");
  // Searching backwards from position 0 tests for a prefix only. The channel is c, enabled again
  // and at WARNING, yet the reply repeats the name as it was asked for.
  EXPECT_EQ(config.rfind("name=<default>,type=console,enabled=yes,level=WARNING,", 0), 0u) << config;
}

TEST_F(Commands, TuneWithTwoBlanksTunesTheDefaultChannel) {
  ASSERT_EQ(Run("tune d console"), "ok");
  ASSERT_EQ(Run("default d"), "ok");
  // The words are "tune", "" and "null", and the empty channel name stands for the default. So d
  // itself changes type and the list still holds one entry.
  EXPECT_EQ(Run("tune  null"), "ok");
  EXPECT_EQ(Run("list"), "name=d,type=null,enabled=1,level=INFORMATION,default=1");
}

TEST_F(Commands, StatListsNamesAddressedWithoutAChannel) {
  ChannelConfig* config = nullptr;
  GetLogger().GetChannel("nowhere", config);
  // Deleting null is harmless, so this covers both a lookup that hands back a configuration and
  // one that leaves the pointer null.
  delete config;
  ASSERT_EQ(Run("tune here null"), "ok");
  // Trace takes its text as 16-bit units ended by a zero, hence the array instead of a string
  // literal.
  const unsigned short text[] = {'x', 0};
  GetLogger().Trace("nowhere", 2, 0, 0, text);
  GetLogger().Trace("here", 2, 0, 0, text);
  std::map<std::string, std::string> entries;
  std::vector<std::string> listed;
  Split(Run("stat"), ';', listed);
  // Keyed by the part before the first comma, such as "name=here", so the test depends neither on
  // the order of the entries nor on other names in the reply. A missing name gives an empty string
  // and fails the comparison.
  for (const std::string& entry : listed) entries[entry.substr(0, entry.find(','))] = entry;
  // The lookup above adds nothing to count: only the Trace call is counted, and with no channel to
  // receive it usageCount stays 0.
  EXPECT_EQ(entries["name=nowhere"], "name=nowhere,count=1,exists=0,usageCount=0");
  EXPECT_EQ(entries["name=here"], "name=here,count=1,exists=1,usageCount=1");
}

TEST_F(Commands, EnvironmentCommandsSplitAtSemicolons) {
  ::setenv("LOGGING_TEST_CMD", "tune e console;default e; tune f console;tune g console", 1);
  // The third piece is " tune f console", blank included. Its failure does not end the run, since
  // the piece after it still creates g.
  ProcessEnvironment(GetLogger(), "LOGGING_TEST_CMD");
  ::unsetenv("LOGGING_TEST_CMD");
  EXPECT_EQ(GetLogger().GetDefaultChannel(), "e");
  EXPECT_TRUE(GetLogger().ChannelExists("g", true));
  EXPECT_FALSE(GetLogger().ChannelExists("f", true));  // the blank made its command word empty
}

}  // namespace
}  // namespace Logging
