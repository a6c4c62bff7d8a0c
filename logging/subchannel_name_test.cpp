/*
 * Checks the subchannel name rule twice: directly, against a table of names, and through a folder
 * channel that is given one good and one escaping name and then has its files inspected.
 */
#include "logging/subchannel_name.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logging/file_folder_backend.h"
#include "logging/manager.h"
#include "logging/testing/temp_folder.h"

namespace Logging {
namespace {

// The last case gives its length explicitly; built from the literal alone, the view would end
// before the NUL and hold just "a".
TEST(SubchannelName, RefusesNamesLeavingTheFolder) {
  const struct {
    std::string_view name;
    bool safe;
  } cases[] = {{"sub", true},
               {"a.b", true},
               {"", true},
               {"../up", false},
               {"..", false},
               {"a/b", false},
               {"a\\b", false},
               {"x..y", false},
               {"a\tb", false},
               {"a\x7f", false},
               {std::string_view("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(SafeSubchannelName(c.name), c.safe) << c.name;
}

TEST(SubchannelName, FolderChannelWritesNothingOutsideItsFolder) {
  namespace fs = std::filesystem;
  const Testing::TempFolder base;
  const std::string folder = base / "logs";
  fs::create_directory(folder);
  // The stopping mark belongs to the process-wide manager, so one set earlier would carry over
  // into this test.
  GetLogger().ClearStoppingMarkForTesting();
  {
    FileFolderBackend backend("");
    FileFolderConfig config;
    config.Folder = folder;
    config.Extension = "log";
    ASSERT_EQ(backend.SetConfig("ff", config), 0);
    const unsigned short text[] = {'t', 0};
    for (const char* channel : {"ff#inside", "ff#../outside"}) {
      LogEvent event(channel, 0, 0, 2, text, nullptr, 0);
      backend.HandleEvent(event);
    }
    backend.StopChannel();
  }
  // Shows that the backend did write, without which the next check would prove nothing.
  EXPECT_TRUE(fs::exists(folder + "/inside.log"));
  // The refused name, appended to the folder as it stands, would resolve to this path.
  EXPECT_FALSE(fs::exists(base / "outside.log"));
}

}  // namespace
}  // namespace Logging
