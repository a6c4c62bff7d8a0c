/*
 * Runs ReadSignSecret against real scratch files and checks what it accepts and the reason it
 * gives for each refusal. SecretFile points the environment variable at its file and restores it
 * on destruction, so each test needs one alive while it reads.
 */
#include "xml_rpc/sign_secret.h"

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "xml_rpc/testing/secret_file.h"

namespace {

// The unused parameter makes callers hold a SecretFile. "accepted" contains none of the expected
// reasons, so a missing throw fails the caller's check.
std::string Refusal(const XmlRpcTesting::SecretFile&) {
  try {
    (void)Ostro::Rpc::ReadSignSecret();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Ostro::Rpc::kSignSecretError);
    return Common::ToStdString(e.Text());
  }
  return "accepted";
}

TEST(SignSecret, ReadsExactlyNineBytesFromTheNamedFile) {
  XmlRpcTesting::SecretFile file;
  EXPECT_EQ(Ostro::Rpc::ReadSignSecret(), XmlRpcTesting::kTestSecret);
  // Read on every call: a replaced file takes effect.
  file.Write("abcdefgh\n", 0600);
  // The line break is the ninth byte and is kept; nothing is trimmed.
  EXPECT_EQ(Ostro::Rpc::ReadSignSecret(), "abcdefgh\n");
}

TEST(SignSecret, RefusesFilesOfAnotherSizeOrWritableByOthers) {
  struct Case {
    std::string content;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"short", 0600, "exactly 9 bytes"},
      {"ten bytes!", 0600, "exactly 9 bytes"},
      {"", 0600, "exactly 9 bytes"},
      {"nine-byte", 0620, "writable by others"},
      {"nine-byte", 0602, "writable by others"},
  };
  // The last two contents are nine bytes long, so only the group or other write bit can cause
  // their refusal.
  for (const Case& c : cases) {
    XmlRpcTesting::SecretFile file(c.content, c.mode);
    const std::string text = Refusal(file);
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(file.path()), std::string::npos) << text;
    // The refusal names the file, never what it holds.
    if (!c.content.empty()) {
      EXPECT_EQ(text.find(c.content), std::string::npos) << text;
    }
  }
}

TEST(SignSecret, MissingFileAndFolderAreRefused) {
  XmlRpcTesting::SecretFile file;
  setenv(Ostro::Rpc::kSignSecretFileVariable, (file.folder() + "/none").c_str(), 1);
  EXPECT_NE(Refusal(file).find("cannot be opened"), std::string::npos);
  // A folder opens for reading without error, so it is the file type check that refuses it.
  setenv(Ostro::Rpc::kSignSecretFileVariable, file.folder().c_str(), 1);
  EXPECT_NE(Refusal(file).find("not a regular file"), std::string::npos);
}

TEST(SignSecret, WithoutTheVariableTheBuildsFileMustBeRootsAndPrivate) {
  XmlRpcTesting::SecretFile file;
  // The destructor of file puts the variable back as it was.
  unsetenv(Ostro::Rpc::kSignSecretFileVariable);
  ASSERT_NE(std::string(Ostro::Rpc::DefaultSignSecretFile()), "");
  const std::string text = Refusal(file);
  // On a test machine the default file is either absent or not ours to read.
  EXPECT_NE(text.find(Ostro::Rpc::DefaultSignSecretFile()), std::string::npos) << text;
}

}  // namespace
