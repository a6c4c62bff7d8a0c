/*
 * Checks how an item is built from dictionaries that are complete, sparse, wrongly typed or not
 * dictionaries at all. Each test makes its input in memory, constructs the item and reads the
 * results through the public getters, so no running extension is needed. The tests share no state
 * and can run in any order.
 */
#include "file_provider_extension/file_provider_item.h"

#include <gtest/gtest.h>

namespace {

using Tandrel::FileProviderItem;
using Xpc::Value;
// Spelled out rather than taken from the library constant, so the root tests pass only while that
// constant keeps this exact text.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";

Value Item(Value::Dictionary entries) { return Value::MakeDictionary(std::move(entries)); }

// The values all differ, so a getter wired to the wrong key would fail here.
TEST(FileProviderItem, TakesEveryPropertyFromItsContentItem) {
  FileProviderItem item(Item({{"id", Value::String("a/f.bin")},
                              {"parentId", Value::String("a")},
                              {"name", Value::String("f.bin")},
                              {"isFolder", Value::Bool(false)},
                              {"size", Value::Int(1234)},
                              {"creationDate", Value::Date(100.5)},
                              {"modificationDate", Value::Date(200.25)},
                              {"version", Value::String("v7")}}));
  EXPECT_EQ(item.Filename(), "f.bin");
  EXPECT_EQ(item.Identifier(), "a/f.bin");
  EXPECT_EQ(item.ParentIdentifier(), "a");
  EXPECT_EQ(item.DocumentSize(), 1234);
  EXPECT_EQ(item.CreationDate(), 100.5);
  EXPECT_EQ(item.ContentModificationDate(), 200.25);
  // The single "version" entry must show up in both halves of the item version.
  EXPECT_EQ(item.Version().content, "v7");
  EXPECT_EQ(item.Version().metadata, "v7");
  EXPECT_EQ(item.VersionText(), "v7");
  EXPECT_FALSE(item.SymlinkTargetPath());
  EXPECT_EQ(item.Description(), "File (name: f.bin, id: a/f.bin, parent: a, version: v7)");
}

TEST(FileProviderItem, ContentTypeCapabilitiesAndFlags) {
  struct Case {
    const char* what;
    Value::Dictionary entries;
    const char* type;
  } cases[] = {
      {"folder", {{"isFolder", Value::Bool(true)}}, "public.folder"},
      {"folder with a link target",
       {{"isFolder", Value::Bool(true)}, {"symlinkTarget", Value::String("x")}},
       "public.folder"},
      {"link", {{"symlinkTarget", Value::String("../x")}}, "public.symlink"},
      {"file with an extension", {{"name", Value::String("movie.mov")}}, "public.data"},
      {"file without a name", {}, "public.data"},
  };
  for (const auto& c : cases) {
    // The entries are copied, since the case is const and Item takes its dictionary by value.
    FileProviderItem item(Item(c.entries));
    EXPECT_EQ(item.ContentType(), c.type) << c.what;
    // Read-only for everyone: reading and evicting, user-readable and user-writable.
    EXPECT_EQ(item.Capabilities(), 65u) << c.what;
    EXPECT_EQ(item.FileSystemFlags(), 6u) << c.what;
  }
}

TEST(FileProviderItem, MissingOrEmptyVersionIsOneAndMissingKeysLeaveNothing) {
  // The first dictionary has no version key and the second has an empty text; both must end at
  // "1".
  for (const Value::Dictionary& entries : {Value::Dictionary{}, Value::Dictionary{{"version", Value::String("")}}}) {
    FileProviderItem item(Item(entries));
    EXPECT_EQ(item.Version().content, "1");
    EXPECT_EQ(item.Version().metadata, "1");
    EXPECT_EQ(item.VersionText(), "1");
    EXPECT_FALSE(item.DocumentSize());
    EXPECT_FALSE(item.CreationDate());
  }
  // The two helpers are not inverses: a missing value becomes "" in this direction but "1" in the
  // other.
  EXPECT_EQ(Tandrel::VersionDataToString(std::nullopt), "");
  EXPECT_EQ(Tandrel::VersionDataToString(std::string()), "");
  EXPECT_EQ(Tandrel::StringToVersionData(std::nullopt), "1");
}

TEST(FileProviderItem, ValuesOfTheWrongKindCountAsMissing) {
  // What a peer sends is never taken for what it is not.
  FileProviderItem item(Item({{"id", Value::Int(5)},
                              {"name", Value::MakeArray({})},
                              {"size", Value::String("12")},
                              {"creationDate", Value::Int(7)},
                              {"isFolder", Value::String("yes")},
                              {"version", Value::Bytes("\x01")}}));
  EXPECT_EQ(item.Identifier(), "");
  EXPECT_EQ(item.Filename(), "");
  EXPECT_FALSE(item.DocumentSize());
  EXPECT_FALSE(item.CreationDate());
  // The text "yes" is not a boolean, so the folder flag falls back to false, and with no link
  // target the type ends as data.
  EXPECT_EQ(item.ContentType(), "public.data");
  // Bytes do not count as text, so the version takes the same default as a missing one.
  EXPECT_EQ(item.VersionText(), "1");
  // Not a dictionary at all: an item with nothing set.
  EXPECT_EQ(FileProviderItem(Value::String("x")).Description(),
            "File (name: (null), id: (null), parent: (null), version: 1)");
  // A size sent as a whole double is still a size; a huge one is not.
  EXPECT_EQ(FileProviderItem(Item({{"size", Value::Double(4096)}})).DocumentSize(), 4096);
  // 1e300 lies far beyond the largest 64-bit integer, about 9.2e18, so no size can be given.
  EXPECT_FALSE(FileProviderItem(Item({{"size", Value::Double(1e300)}})).DocumentSize());
}

TEST(FileProviderItem, TheRootDescribesItsIdentifiersAsEmpty) {
  FileProviderItem root(Item({{"id", Value::String(kRoot)},
                              {"name", Value::String("root")},
                              {"isFolder", Value::Bool(true)},
                              {"parentId", Value::String(kRoot)}}));
  // Both identifiers equal the root's and print as nothing, unlike a missing one, which prints
  // "(null)".
  EXPECT_EQ(root.Description(), "Folder (name: root, id: , parent: , version: 1)");
  FileProviderItem top(
      Item({{"id", Value::String("a")}, {"parentId", Value::String(kRoot)}, {"name", Value::String("a")}}));
  // Only the parent is the root here, so the item's own identifier "a" still shows.
  EXPECT_EQ(top.Description(), "File (name: a, id: a, parent: , version: 1)");
}

}  // namespace
