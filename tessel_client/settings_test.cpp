// Folder creation for the agent's files: what is made, what is left alone, and when it fails.
#include "tessel_client/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tessel_client/testing/temp_home.h"

namespace tessel {
namespace {

using testing::TempHome;

TEST(SettingsTest, MakeDirRecursivelyMakesEveryFolderBeforeASlashAndFailsOnAFile) {
  TempHome home;
  home.Write("file", "x");
  ASSERT_EQ(mkdir(home.Path("made").c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string path;
    int result;
    const char* made;    // a folder that exists afterwards, or nullptr
    const char* absent;  // a name that must not exist afterwards, or nullptr
  } cases[] = {
      {"new folders", home.Path("a/b/c/"), 0, "a/b/c", nullptr},
      {"the part after the last slash", home.Path("d/e"), 0, "d", "d/e"},
      {"folders that exist", home.Path("made/"), 0, "made", nullptr},
      {"a file as the last folder", home.Path("file/"), -1, nullptr, nullptr},
      {"a file inside the path", home.Path("file/x/y/"), -1, nullptr, "file/x"},
      {"a path too short to hold a folder", "/", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MakeDirRecursively(c.path), c.result);
    if (c.made != nullptr) {
      EXPECT_TRUE(std::filesystem::is_directory(home.Path(c.made)));
    }
    if (c.absent != nullptr) {
      EXPECT_FALSE(std::filesystem::exists(home.Path(c.absent)));
    }
  }
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(home.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

}  // namespace
}  // namespace tessel
