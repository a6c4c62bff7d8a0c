#include "logging/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "logging/manager.h"

namespace Logging {
namespace {

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    GetLogger().RemoveAllChannels();
    GetLogger().SetDefaultChannelName("debugger");
    GetLogger().ClearStoppingMarkForTesting();
  }
  static std::string Run(const std::string& line) {
    std::string reply;
    HandleCommand(GetLogger(), nullptr, reply, line);
    return reply;
  }
};

TEST(CommandWords, SplitKeepsEmptyWords) {
  EXPECT_EQ(SplitCommandWords(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitCommandWords(" list"), (std::vector<std::string>{"", "list"}));
  EXPECT_EQ(SplitCommandWords("tune  console"), (std::vector<std::string>{"tune", "", "console"}));
  EXPECT_EQ(SplitCommandWords("a\tb c"), (std::vector<std::string>{"a\tb", "c"}));
}

TEST(CommandWords, NumbersAndBooleans) {
  EXPECT_EQ(ParseDword("-1"), 4294967295u);
  EXPECT_EQ(ParseDword("  +12abc"), 12u);
  EXPECT_EQ(ParseDword("x"), 0u);
  EXPECT_EQ(ParseDword("99999999999"), 4294967295u);
  EXPECT_TRUE(ParseBool("YES"));
  EXPECT_TRUE(ParseBool("True"));
  EXPECT_FALSE(ParseBool("on"));
  EXPECT_EQ(FormatReturnCode(6), "LOGGING_RC_CHANNEL_DOES_NOT_EXIST");
  EXPECT_EQ(FormatReturnCode(11), "LOGGING_RC_READ_ONLY");
  EXPECT_EQ(FormatReturnCode(12), "12");
}

// One session of commands, each with the reply it must give, run in order.
TEST_F(Commands, ReplyTable) {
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
      {"list", "name=c,type=console,enabled=1,level=INFORMATION,default=0;"
               "name=c2,type=console,enabled=1,level=INFORMATION,default=0"},
      {"default", "name=debugger"},
      {"default c", "ok"},
      {"default", "name=c"},
      {"default <default>", "Error: unable to set default channel: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"default a b", "Error: invalid parameters"},
      {"disable <default>", "ok"},
      {"list", "name=c,type=console,enabled=0,level=INFORMATION,default=1;"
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
      {"config c2", "name=c2,type=console,enabled=yes,level=INFORMATION,flags=OF_TIMESTAMP | OF_TID,msgprefix=,"
                    "redirect=<not redirected>,links=<no links>;"},
      {"unlink c2 c", "ok"},
      {"redirect c2 c", "ok"},
      {"config c2", "name=c2,type=console,enabled=yes,level=INFORMATION,flags=OF_TIMESTAMP | OF_TID,msgprefix=,"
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
  for (const auto& step : steps) EXPECT_EQ(Run(step.line), step.reply) << step.line;
  const std::string config = Run("config <default>");
  EXPECT_EQ(config.rfind("name=<default>,type=console,enabled=yes,level=WARNING,", 0), 0u) << config;
}

TEST_F(Commands, TuneWithTwoBlanksTunesTheDefaultChannel) {
  ASSERT_EQ(Run("tune d console"), "ok");
  ASSERT_EQ(Run("default d"), "ok");
  EXPECT_EQ(Run("tune  null"), "ok");
  EXPECT_EQ(Run("list"), "name=d,type=null,enabled=1,level=INFORMATION,default=1");
}

TEST_F(Commands, StatListsNamesAddressedWithoutAChannel) {
  ChannelConfig* config = nullptr;
  GetLogger().GetChannel("nowhere", config);
  delete config;
  EXPECT_NE(Run("stat").find("name=nowhere,count="), std::string::npos);
  EXPECT_NE(Run("stat").find("exists=0,usageCount=0"), std::string::npos);
}

TEST_F(Commands, EnvironmentCommandsSplitAtSemicolons) {
  ::setenv("LOGGING_TEST_CMD", "tune e console;default e; tune f console;tune g console", 1);
  ProcessEnvironment(GetLogger(), "LOGGING_TEST_CMD");
  ::unsetenv("LOGGING_TEST_CMD");
  EXPECT_EQ(GetLogger().GetDefaultChannel(), "e");
  EXPECT_TRUE(GetLogger().ChannelExists("g", true));
  EXPECT_FALSE(GetLogger().ChannelExists("f", true));  // the blank made its command word empty
}

}  // namespace
}  // namespace Logging
