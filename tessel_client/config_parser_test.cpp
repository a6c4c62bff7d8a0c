// The configuration store: file choice, the path language, reads with and without defaults,
// deletes, and stores that replace the file whole or report why they could not.
#include "tessel_client/config_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tessel_client/testing/temp_home.h"

namespace tessel {
namespace {

using testing::TempHome;

// Gives the text of the ConfigParserException that f throws, or "" when it throws nothing. An
// exception of another type passes through and fails the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConfigParserException& e) {
    return e.what();
  }
  return "";
}

// Each file holds a different id, so the value read proves which file a name led to. Names are
// matched in exact case, and the error quotes the whole argument, not just the part before the
// slash.
TEST(ConfigParserTest, NamesChooseFiles) {
  TempHome home;
  home.Write("var/tessel/reg.yml", "id: r\n");
  home.Write("etc/tessel.yaml", "id: t\n");
  home.Write("var/run/tessel/tessel.info", "id: i\n");
  home.Write("var/tessel/http-proxy.yaml", "id: h\n");
  home.Write("var/tessel/oauth.yml", "id: o\n");
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {{"reg/anything/else", "r"}, {"tessel", "t"}, {"info", "i"}, {"http-proxy", "h"}, {"oauth", "o"}};
  for (const auto& k : cases) EXPECT_EQ(ConfigParser(k.name).GetValue("id"), k.id) << k.name;
  EXPECT_EQ(ConfigParser("reg").FilePath(), home.Dir() + "/var/tessel/reg.yml");
  EXPECT_EQ(Message([] { ConfigParser p(""); }), "config name is empty");
  EXPECT_EQ(Message([] { ConfigParser p("Reg/x"); }), "'Reg/x' config name is incorrect");
  // The sequence is never closed, so parsing fails. Only the start of the message is compared,
  // because the rest is the YAML library's own text.
  home.Write("var/tessel/reg.yml", "a: [1\n");
  EXPECT_EQ(Message([] {
              ConfigParser p("reg");
            }).rfind("Failed to parse config at '" + home.Dir() + "/var/tessel/reg.yml' with error: ", 0),
            0u);
}

TEST(ConfigParserTest, MissingAndEmptyFiles) {
  TempHome home;
  {
    ConfigParser p("reg");
    EXPECT_TRUE(!p);
    // Without a document a read with a fallback gives it, and a read without one throws.
    EXPECT_EQ(p.GetValue("a/b", 7), 7);
    EXPECT_EQ(Message([&] { (void)p.GetValue("registration/server"); }),
              "'registration/server' parameter is not found");
    p.SetValue("a/b", 5);
    EXPECT_FALSE(!p);
    // Nothing has made var/tessel in this home yet, so Store has to create the folders too.
    p.Store();
  }
  EXPECT_EQ(home.Read("var/tessel/reg.yml"), "a:\n  b: 5\n");
  // An empty file is still a document, unlike a missing one.
  home.Write("etc/tessel.yaml", "");
  EXPECT_FALSE(!ConfigParser("tessel"));
}

TEST(ConfigParserTest, PathsDefaultsAndConversions) {
  TempHome home;
  home.Write("etc/tessel.yaml",
             "tls:\n  a: yes\n  b: on\n  c: true\n  d: maybe\nlist:\n  - x\n  - y\nn: 12\nm: {k: v}\n");
  ConfigParser p("tessel");
  // Empty parts are skipped, so leading, doubled and trailing slashes all reach the same value.
  for (const char* path : {"/tls/a", "tls//a", "tls/a/", "tls/a"}) EXPECT_TRUE(p.GetValue(path, false)) << path;
  EXPECT_TRUE(p.GetValue("tls/b", false));
  EXPECT_TRUE(p.GetValue("tls/c", false));
  // The value exists but is no boolean, so the fallback is not used and the conversion error comes
  // out.
  EXPECT_THROW((void)p.GetValue("tls/d", false), YAML::BadConversion);
  EXPECT_EQ(p.GetValue("list[1]"), "y");
  // The list has items 0 and 1; index 2 is missing and gives the fallback.
  EXPECT_EQ(p.GetValue("list[2]", "none"), "none");
  // Index forms as atoi reads them; a segment with "]" but no "[" is item 0; an index without
  // a name is passed over.
  struct Form {
    const char* path;
    const char* value;
  } forms[] = {{"list]", "x"}, {"list[ 1]", "y"}, {"list[+1x]", "y"}, {"list[]", "x"}, {"[1]/list[1]", "y"}};
  for (const auto& f : forms) EXPECT_EQ(p.GetValue(f.path), f.value) << f.path;
  EXPECT_EQ(p.GetValue("n", 0), 12);
  EXPECT_THROW((void)p.GetValue("m", 0), YAML::BadConversion);
  // A step below the scalar 12 is an error of the library, not a missing value.
  EXPECT_THROW((void)p.GetValue("n/deeper", 0), YAML::BadSubscript);
  EXPECT_EQ(p.GetValue("tls/missing", true), true);
}

TEST(ConfigParserTest, Deletes) {
  TempHome home;
  home.Write("var/tessel/oauth.yml", "a:\n  b: 1\n  s: [x, y, z]\nc: 2\n");
  ConfigParser p("oauth");
  // The message names the parent that was not found, not the full path.
  EXPECT_EQ(Message([&] { p.DeleteValue("missing/b"); }), "'missing' parameter is not found");
  p.DeleteValue("a/missing");  // nothing happens
  EXPECT_EQ(Message([&] { p.DeleteValue("a/s[3]"); }), "'a/s[3]' parameter is not found");
  p.DeleteValue("a/s[1]");
  // With y removed from x, y, z, the item z has moved from index 2 to index 1.
  EXPECT_EQ(p.GetValue("a/s[1]"), "z");
  p.DeleteValue("a/b");
  EXPECT_EQ(p.GetValue("a/b", 0), 0);
  p.DeleteValue("c");
  EXPECT_EQ(p.GetValue("c", 0), 0);
  p.DeleteValue("");
  // An empty path deletes the document itself, after which the parser reports that it has none.
  EXPECT_TRUE(!p);
}

TEST(ConfigParserTest, StoreReplacesTheFileWholeAndReportsFailures) {
  TempHome home;
  home.Write("var/tessel/reg.yml", "old: 1\n");
  // The old file is readable by all, so the 0600 checked below can come only from the newly
  // created file.
  chmod(home.Path("var/tessel/reg.yml").c_str(), 0644);
  struct stat before;
  stat(home.Path("var/tessel/reg.yml").c_str(), &before);
  {
    ConfigParser p("reg");
    p.SetValue("client/secret", "s3cret");
    p.Store();
  }
  struct stat after;
  ASSERT_EQ(stat(home.Path("var/tessel/reg.yml").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // A changed inode shows that the old file was replaced, not written in place.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(home.Read("var/tessel/reg.yml"), "old: 1\nclient:\n  secret: s3cret\n");
  // Only reg.yml may remain; a second entry would be a leftover temporary file.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.Path("var/tessel"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left";

  // A home that is a file: nothing can be written under it, and the store says so.
  home.Write("blocked", "x");
  testing::ScopedEnv blocked("TESSEL_HOME", home.Path("blocked").c_str());
  // Loading cannot open the file and simply leaves no document; the failure shows only when Store
  // tries to create its temporary file.
  ConfigParser q("oauth");
  q.SetValue("client/id", "x");
  EXPECT_EQ(Message([&] { q.Store(); }).rfind("Failed to store config at '", 0), 0u);
}

}  // namespace
}  // namespace tessel
