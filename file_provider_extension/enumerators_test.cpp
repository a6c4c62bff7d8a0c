/*
 * Checks how the enumerators turn a content source's replies into observer calls. Each test starts
 * requests against ScriptedSource, which stores the reply callbacks, and then answers them by
 * index, so the test decides when and with what each request ends. Recorder keeps the order of the
 * observer calls in one list and their arguments in others, which lets a test compare both the
 * sequence and the data. The last test drives the enumerator that has no source, so its results
 * are there as soon as the call returns.
 */
#include "file_provider_extension/enumerators.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Tandrel::FileProviderEnumerator;
using Xpc::Value;

// A content source that keeps each request's reply for the test to answer.
class ScriptedSource : public Tandrel::FileProviderContentSource {
 public:
  // A null identifier is recorded as the text "(null)", so it can be told from an empty one in the
  // comparison.
  void RequestContents(const std::optional<std::string>& id, Tandrel::ContentReply reply) override {
    content_ids.push_back(id.value_or("(null)"));
    content.push_back(std::move(reply));
  }
  void RequestChanges(const std::optional<std::string>& anchor, Tandrel::ChangesReply reply) override {
    anchors.push_back(anchor);
    changes.push_back(std::move(reply));
  }
  std::vector<std::string> content_ids;
  std::vector<Tandrel::ContentReply> content;
  std::vector<std::optional<std::string>> anchors;
  std::vector<Tandrel::ChangesReply> changes;
};

// Everything an observer was told, in order.
class Recorder : public FileProvider::EnumerationObserver, public FileProvider::ChangeObserver {
 public:
  void DidEnumerateItems(const FileProvider::ItemList& items) override {
    for (auto& i : items) listed.push_back(i->Identifier());
    calls.push_back("items");
  }
  void FinishEnumeratingUpToPage(const std::optional<FileProvider::Page>& page) override {
    calls.push_back(page ? "page" : "end");
  }
  void FinishEnumeratingWithError(const FileProvider::Error& e) override {
    error = e;
    calls.push_back("error");
  }
  void DidUpdateItems(const FileProvider::ItemList& items) override {
    for (auto& i : items) updated.push_back(i->Identifier());
    calls.push_back("updated");
  }
  void DidDeleteItemsWithIdentifiers(const std::vector<std::string>& ids) override {
    deleted = ids;
    calls.push_back("deleted");
  }
  void FinishEnumeratingChangesUpToSyncAnchor(const std::string& a, bool more) override {
    anchor = a;
    more_coming = more;
    calls.push_back("anchor");
  }
  std::vector<std::string> calls, listed, updated, deleted;
  std::optional<FileProvider::Error> error;
  std::string anchor;
  // Starts as true so that a later false proves the observer was really told that nothing more is
  // coming.
  bool more_coming = true;
};

Value Entry(const char* id) { return Value::MakeDictionary({{"id", Value::String(id)}}); }

// Three different pages lead to three requests for the same container: the page given has no
// influence on what is asked of the source.
TEST(FileProviderEnumerator, ListsTheContainerInOnePageOrFailsToSynchronize) {
  auto source = std::make_shared<ScriptedSource>();
  FileProviderEnumerator e("a/b", source);
  auto listed = std::make_shared<Recorder>(), empty = std::make_shared<Recorder>(),
       failed = std::make_shared<Recorder>();
  e.EnumerateItems(listed, FileProvider::kInitialPageSortedByName);
  e.EnumerateItems(empty, "page 2");
  e.EnumerateItems(failed, "");
  EXPECT_EQ(source->content_ids, (std::vector<std::string>{"a/b", "a/b", "a/b"}));
  source->content[0](Value::Array{Entry("a/b/1"), Entry("a/b/2")});
  // An empty list is a valid answer and ends normally with "items" and "end"; only the null answer
  // below it becomes an error.
  source->content[1](Value::Array{});
  source->content[2](std::nullopt);
  EXPECT_EQ(listed->calls, (std::vector<std::string>{"items", "end"}));
  EXPECT_EQ(listed->listed, (std::vector<std::string>{"a/b/1", "a/b/2"}));
  EXPECT_EQ(empty->calls, (std::vector<std::string>{"items", "end"}));
  EXPECT_EQ(failed->calls, std::vector<std::string>{"error"});
  EXPECT_EQ(failed->error->domain, "NSFileProviderErrorDomain");
  EXPECT_EQ(failed->error->code, -2005);
}

// Covers the three shapes of a change answer: an anchor alone, an anchor with deletions, and an
// anchor with updates.
TEST(FileProviderEnumerator, ChangeSetsAndTheirExpiry) {
  auto source = std::make_shared<ScriptedSource>();
  FileProviderEnumerator e("NSFileProviderRootContainerItemIdentifier", source);
  auto expired = std::make_shared<Recorder>(), deletions = std::make_shared<Recorder>(),
       updates = std::make_shared<Recorder>();
  e.EnumerateChanges(expired, "old");
  e.EnumerateChanges(deletions, "v1");
  e.EnumerateChanges(updates, "v1");
  EXPECT_EQ(source->anchors, (std::vector<std::optional<std::string>>{"old", "v1", "v1"}));
  // A new anchor with both lists null means the old anchor can't be followed any more, so the
  // observer gets error -1002 and no anchor.
  source->changes[0](std::string("v2"), std::nullopt, std::nullopt);
  source->changes[1](std::string("v2"), std::nullopt, std::vector<std::string>{"x", "y/z"});
  source->changes[2](std::string("v3"), Value::Array{Entry("n")}, std::nullopt);
  EXPECT_EQ(expired->calls, std::vector<std::string>{"error"});
  EXPECT_EQ(expired->error->code, -1002);
  // The updated items are reported even when that list was null, as an empty list, and the anchor
  // comes last, after both lists.
  EXPECT_EQ(deletions->calls, (std::vector<std::string>{"updated", "deleted", "anchor"}));
  EXPECT_TRUE(deletions->updated.empty());
  EXPECT_EQ(deletions->deleted, (std::vector<std::string>{"x", "y/z"}));
  EXPECT_EQ(deletions->anchor, "v2");
  EXPECT_FALSE(deletions->more_coming);
  EXPECT_EQ(updates->updated, std::vector<std::string>{"n"});
  EXPECT_TRUE(updates->deleted.empty());
  EXPECT_EQ(updates->anchor, "v3");
}

// Asking for the current anchor is a change request without an anchor, so it goes through the same
// source method as EnumerateChanges.
TEST(FileProviderEnumerator, TheCurrentAnchorIsTheAnsweredOneAndInvalidationEndsRequests) {
  auto source = std::make_shared<ScriptedSource>();
  FileProviderEnumerator e("a", source);
  std::vector<std::optional<std::string>> anchors;
  e.CurrentSyncAnchor([&](std::optional<std::string> a) { anchors.push_back(a); });
  e.CurrentSyncAnchor([&](std::optional<std::string> a) { anchors.push_back(a); });
  // An assertion that stops the test, because the next lines index the two stored replies and
  // would run past the end if they were missing.
  ASSERT_EQ(source->anchors, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  source->changes[0](std::string("v9"), std::nullopt, std::nullopt);
  source->changes[1](std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(anchors, (std::vector<std::optional<std::string>>{"v9", std::nullopt}));

  e.Invalidate();
  e.EnumerateItems(std::make_shared<Recorder>(), "");
  e.EnumerateChanges(std::make_shared<Recorder>(), "v9");
  EXPECT_EQ(source->content.size(), 0u);
  // The two replies are those stored before Invalidate; the requests made after it added none.
  EXPECT_EQ(source->changes.size(), 2u);
}

// The enumerator must not own its source: dropping the test's reference has to destroy it while
// the enumerator still lives.
TEST(FileProviderEnumerator, HoldsItsSourceWeakly) {
  auto source = std::make_shared<ScriptedSource>();
  std::weak_ptr<ScriptedSource> weak = source;
  FileProviderEnumerator e("a", source);
  source.reset();
  EXPECT_TRUE(weak.expired());
  e.EnumerateItems(std::make_shared<Recorder>(), "");  // nothing to ask, nothing breaks
}

// With no source to wait for, an empty listing, a fixed anchor and no further changes are given
// whatever anchor the caller passes in.
TEST(EmptyFileProviderEnumerator, TheTrashIsEmptyAtTheAnchorEmpty) {
  Tandrel::EmptyFileProviderEnumerator trash;
  auto listing = std::make_shared<Recorder>(), changes = std::make_shared<Recorder>();
  trash.EnumerateItems(listing, "");
  EXPECT_EQ(listing->calls, (std::vector<std::string>{"items", "end"}));
  EXPECT_TRUE(listing->listed.empty());
  trash.EnumerateChanges(changes, "whatever it was");
  EXPECT_EQ(changes->calls, std::vector<std::string>{"anchor"});
  EXPECT_EQ(changes->anchor, "empty");
  EXPECT_FALSE(changes->more_coming);
  std::optional<std::string> anchor;
  trash.CurrentSyncAnchor([&](std::optional<std::string> a) { anchor = a; });
  EXPECT_EQ(anchor, "empty");
  // The word has five letters, so the count shows that no terminating zero has slipped into the
  // anchor.
  EXPECT_EQ(anchor->size(), 5u);
}

}  // namespace
