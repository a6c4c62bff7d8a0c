#include <gtest/gtest.h>

#include "logging/manager.h"
#include "logging/program/initialize.h"
#include "logging/testing/log_files.h"

namespace Logging {
namespace {

// The program's main channel is a set of numbered gzip files in its log folder; a critical
// event is readable there as soon as the call returns.
TEST(MainChannel, NumberedGzipFilesInTheLogFolder) {
  Testing::TempFolder folder;
  std::u16string wide(folder.Path().begin(), folder.Path().end());
  InitConfig config(reinterpret_cast<const unsigned short*>(wide.c_str()), false, false, InitConfigBase::XML_NONE);
  {
    Initialize start(config, "tool", nullptr);
    ChannelConfig* main = nullptr;
    ASSERT_EQ(GetLogger().GetChannel("tool", main), 0);
    EXPECT_EQ(main->GetType(), CT_LOGSCOPE);
    delete main;
    Testing::Log(nullptr, 5, "critical %d", 42);
    bool ok = false;
    const std::string text = Testing::Unzip(folder / "tool.0.log.gz", ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(text.find("critical 42\n"), std::string::npos) << text;
  }
  EXPECT_TRUE(GetLogger().GetChannels().empty());
}

}  // namespace
}  // namespace Logging
