/*
 * Tests the defaults through their public calls and by inspecting or replacing the file behind
 * them. The fixture points the folder variable at a "defaults" folder inside a temporary one,
 * which the first change has to create. Because each lookup loads the file again, a test can plant
 * content at FilePath() and see its effect through an object made earlier.
 */
#include "standin/userdefaults/userdefaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/common/testing/temp_folder.h"
#include "standin/userdefaults/state_files.h"

namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    ::setenv(UserDefaults::kFolderVariable, (dir_ / "defaults").c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  void TearDown() override { ::unsetenv(UserDefaults::kFolderVariable); }
  // The stream is a temporary: it is flushed and closed when the statement ends, so the next read
  // sees the full text. It does not create folders.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  CommonTesting::TempFolder dir_;
};

TEST_F(UserDefaultsTest, AValueSetIsReadBackByAnotherObjectFromAPrivateFile) {
  UserDefaults::Defaults d("com.example.helper");
  EXPECT_EQ(d.StringForKey("MountPoint"), std::nullopt);
  ASSERT_TRUE(d.SetString("MountPoint", "/home/u/Drive"));
  ASSERT_TRUE(d.SetString("Other", "x"));
  EXPECT_EQ(d.FilePath(), dir_ / "defaults/com.example.helper.json");

  UserDefaults::Defaults again("com.example.helper");
  EXPECT_EQ(again.StringForKey("MountPoint"), "/home/u/Drive");
  struct stat st {};
  ASSERT_EQ(::stat(d.FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "defaults").c_str(), &st), 0);
  // Only the group and other bits are checked: a folder made with 0700 leaves none of them.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // Removed through one object and looked up through the other, which shows that neither keeps a
  // copy of the values.
  ASSERT_TRUE(again.RemoveObject("MountPoint"));
  EXPECT_EQ(d.StringForKey("MountPoint"), std::nullopt);
  EXPECT_EQ(d.StringForKey("Other"), "x");
  // Another domain has a file of its own.
  EXPECT_EQ(UserDefaults::Defaults("com.example.other").StringForKey("Other"), std::nullopt);
}

TEST_F(UserDefaultsTest, ADamagedOrForeignFileReadsAsEmptyAndTheNextChangeReplacesIt) {
  UserDefaults::Defaults d("com.example.helper");
  ASSERT_TRUE(d.SetString("MountPoint", "/a"));
  struct Case {
    const char* content;
    const char* why;
  } cases[] = {
      {"{\"MountPoint\": ", "cut short"},
      {"[\"MountPoint\"]", "not an object"},
      {"{\"MountPoint\": 7}", "not a text"},
      {"{\"MountPoint\": \"/a\", \"MountPoint\": \"/b\"}", "a key twice"},
      {"", "nested too deep"},
  };
  for (const auto& c : cases) {
    // A row without content of its own gets a generated text with 5000 open brackets, far beyond
    // the 64 levels the loader allows.
    Write(d.FilePath(), *c.content ? std::string(c.content) : "{\"k\": " + std::string(5000, '[') + "\n");
    EXPECT_EQ(d.StringForKey("MountPoint"), std::nullopt) << c.why;
  }
  // The damaged text loads as an empty object, so the change starts from nothing and replaces the
  // file.
  ASSERT_TRUE(d.SetString("MountPoint", "/c"));
  EXPECT_EQ(d.StringForKey("MountPoint"), "/c");
  // Too large to be a defaults file.
  Write(d.FilePath(), "{\"MountPoint\": \"" + std::string(UserDefaults::kMaxFileSize, 'x') + "\"}");
  // The value alone fills the size limit, so the key and the braces push the file over it.
  EXPECT_EQ(d.StringForKey("MountPoint"), std::nullopt);
}

TEST_F(UserDefaultsTest, ALinkInPlaceOfTheFileIsNeitherFollowedNorWrittenThrough) {
  UserDefaults::Defaults d("com.example.helper");
  // No change has been stored yet, so the folder must be made here before the link can be placed
  // in it.
  ASSERT_TRUE(StandinFiles::MakeFolders(dir_ / "defaults", 0700));
  const std::string target = dir_ / "elsewhere.json";
  Write(target, "{\"MountPoint\": \"/planted\"}");
  ASSERT_EQ(::symlink(target.c_str(), d.FilePath().c_str()), 0);
  EXPECT_EQ(d.StringForKey("MountPoint"), std::nullopt);
  // The rename replaces the link itself and leaves the file it points to alone, as the last check
  // confirms.
  ASSERT_TRUE(d.SetString("MountPoint", "/mine"));
  EXPECT_EQ(d.StringForKey("MountPoint"), "/mine");
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{\"MountPoint\": \"/planted\"}");
}

TEST_F(UserDefaultsTest, ADomainNameThatIsNoPlainNameHasNoFile) {
  // Refused for different reasons: "../escape" and ".hidden" start with a dot, "a/b" has a slash
  // and the last one a newline. With no path, a change fails before it touches the disk.
  for (const char* name : {"", "../escape", "a/b", ".hidden", "com.example\n"}) {
    UserDefaults::Defaults d(name);
    EXPECT_EQ(d.FilePath(), "") << name;
    EXPECT_FALSE(d.SetString("k", "v")) << name;
    EXPECT_EQ(d.StringForKey("k"), std::nullopt) << name;
  }
}

}  // namespace
