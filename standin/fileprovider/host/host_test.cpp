/*
 * Runs the host in this process against a fake extension with fixed replies and checks the JSON it
 * prints, then checks option parsing, the store lookup and the refusal of unfit libraries. The
 * fixture's output function parses each line into lines_ and wakes AnswerTo, which waits for the
 * line with a given number. Each test gets a fresh host that counts from 1, so a command is known
 * by its position in the test. Commands run on threads of their own and may answer in any order,
 * so the tests look answers up by number and not by arrival.
 */
#include "standin/fileprovider/host/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/common/testing/temp_folder.h"
#include "standin/fileprovider/host/options.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Leaves some optional values empty and sets others, so both the null and the value branch of the
// host's item JSON are used.
class Item : public FileProvider::Item {
 public:
  explicit Item(std::string id) : id_(std::move(id)) {}
  std::string Filename() const override { return id_; }
  std::string Identifier() const override { return id_; }
  std::string ParentIdentifier() const override { return FileProvider::kRootContainerItemIdentifier; }
  std::uint64_t Capabilities() const override { return 1; }
  // Two different strings, so swapped content and metadata versions would show.
  FileProvider::ItemVersion Version() const override { return {"c", "m"}; }
  std::string ContentType() const override { return FileProvider::kTypeData; }
  std::optional<std::int64_t> DocumentSize() const override { return 3; }
  std::optional<double> CreationDate() const override { return std::nullopt; }
  std::optional<double> ContentModificationDate() const override { return 1.5; }
  std::optional<std::string> SymlinkTargetPath() const override { return std::nullopt; }
  std::uint64_t FileSystemFlags() const override { return 2; }
  std::string Description() const override { return "item " + id_; }

 private:
  std::string id_;
};

// Answers in different ways: items from a new thread, changes and the anchor on the caller's
// thread before the call returns.
class Enumerator : public FileProvider::Enumerator {
 public:
  void Invalidate() override {}
  void EnumerateItems(std::shared_ptr<FileProvider::EnumerationObserver> o, const FileProvider::Page&) override {
    // From another thread, as an extension answers.
    std::thread([o] {
      // The thread's copy of `o` keeps the observer alive after EnumerateItems has returned, and
      // the observer holds this enumerator.
      o->DidEnumerateItems({std::make_shared<Item>("x"), std::make_shared<Item>("y")});
      o->FinishEnumeratingUpToPage(std::nullopt);
    }).detach();
  }
  void EnumerateChanges(std::shared_ptr<FileProvider::ChangeObserver> o, const FileProvider::SyncAnchor& a) override {
    // The anchor "old" picks the error path; other anchors get one update, one deletion and the
    // new anchor "next".
    if (a == "old") return o->FinishEnumeratingWithError({FileProvider::kErrorDomain, -1002, {}});
    o->DidUpdateItems({std::make_shared<Item>("u")});
    o->DidDeleteItemsWithIdentifiers({"d"});
    o->FinishEnumeratingChangesUpToSyncAnchor("next", false);
  }
  void CurrentSyncAnchor(std::function<void(std::optional<FileProvider::SyncAnchor>)> c) override { c("now"); }
};

// An extension that answers at once, and records what it was asked.
class FakeExtension : public FileProvider::ReplicatedExtension {
 public:
  void Invalidate() override { ++invalidations; }
  std::shared_ptr<FileProvider::Enumerator> EnumeratorForContainer(const std::string& c, const FileProvider::Request&,
                                                                   std::optional<FileProvider::Error>& e) override {
    // The container name "none" stands for one the extension cannot enumerate: null is returned
    // and the reason goes out through `e`.
    if (c == "none") {
      e = FileProvider::Error{FileProvider::kErrorDomain, -1005, {}};
      return nullptr;
    }
    return std::make_shared<Enumerator>();
  }
  std::shared_ptr<FileProvider::Progress> ItemForIdentifier(const std::string& id, const FileProvider::Request&,
                                                            FileProvider::ItemCompletion c) override {
    // The completion runs before the progress is returned, so the host must cope with an answer
    // inside the call.
    c(std::make_shared<Item>(id), std::nullopt);
    return std::make_shared<FileProvider::Progress>();
  }
  std::shared_ptr<FileProvider::Progress> FetchContents(const std::string& id,
                                                        const std::optional<FileProvider::ItemVersion>&,
                                                        const FileProvider::Request&,
                                                        FileProvider::FetchCompletion c) override {
    auto p = std::make_shared<FileProvider::Progress>(100);
    p->SetCancellable(true);
    // The completion is called from here alone, so a fetch stays open until the test cancels it.
    p->SetCancellationHandler([c, id] { c(std::nullopt, nullptr, FileProvider::Error{"Cancelled", 1, {}}); });
    // Written on the host's command thread and read on the test's, hence the lock.
    std::lock_guard<std::mutex> l(m);
    progress = p;
    return p;
  }
  std::shared_ptr<FileProvider::Progress> CreateItem(std::shared_ptr<const FileProvider::Item>,
                                                     FileProvider::ItemFields, const std::optional<std::string>&,
                                                     const FileProvider::Request&,
                                                     FileProvider::CreateCompletion c) override {
    // The error comes first and the progress second, the opposite of what a slow extension does.
    // The user info lets the test follow a pair into "userInfo".
    c(nullptr, 0, false, FileProvider::Error{FileProvider::kErrorDomain, -1005, {{"k", "v"}}});
    return std::make_shared<FileProvider::Progress>();
  }
  std::shared_ptr<FileProvider::Progress> DeleteItem(const std::string&, const FileProvider::ItemVersion&,
                                                     const FileProvider::Request&,
                                                     FileProvider::DeleteCompletion c) override {
    // Later, from another thread.
    std::thread([c] { c(std::nullopt); }).detach();
    // No progress at all, which has to come out as "progress": false.
    return nullptr;
  }
  std::shared_ptr<FileProvider::Progress> ModifyItem(std::shared_ptr<const FileProvider::Item>,
                                                     const FileProvider::ItemVersion&, FileProvider::ItemFields,
                                                     const std::optional<std::string>&, const FileProvider::Request&,
                                                     FileProvider::ModifyCompletion c) override {
    c(nullptr, 0, false, std::nullopt);
    return std::make_shared<FileProvider::Progress>();
  }
  bool IsInteractionSuppressed(const std::string&) override { return false; }
  void SetInteractionSuppressed(bool, const std::string&) override {}

  // Atomic because command threads raise it while the test's thread reads it.
  std::atomic<int> invalidations{0};
  std::mutex m;
  std::shared_ptr<FileProvider::Progress> progress;
};

class HostLines : public ::testing::Test {
 protected:
  HostLines()
      : extension_(std::make_shared<FakeExtension>()), host_(extension_, [this](const std::string& line) {
          {
            std::lock_guard<std::mutex> l(m_);
            // parse takes exactly one JSON text, so a line that was cut or run together with
            // another throws.
            lines_.push_back(json::parse(line));
          }
          cv_.notify_all();
        }) {}
  // The answer to the command of this number (the first line of the op given).
  json AnswerTo(long seq, const std::string& op = "") {
    std::unique_lock<std::mutex> l(m_);
    json found;
    // After five seconds without a match `found` stays null. Its keys then read as null too, so a
    // check against nullptr needs another check beside it to notice a missing answer.
    cv_.wait_for(l, 5s, [&] {
      // One number can have several lines, as a fetch and its progress do; without an op the
      // earliest one is taken.
      for (const auto& j : lines_)
        if (j.value("seq", -1L) == seq && (op.empty() || j.value("op", "") == op)) {
          found = j;
          return true;
        }
      return false;
    });
    return found;
  }

  std::shared_ptr<FakeExtension> extension_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  // Declared last, so it is destroyed first: its output function uses the mutex, the condition and
  // the lines above, and its destructor may still wait for threads that print.
  FileProviderHost::Host host_;
};

TEST_F(HostLines, EachCommandIsAnsweredWithItsNumber) {
  // The position gives the number: "list" is 1, "create n" is 6 and "nonsense" is 10.
  const char* commands[] = {"list",     "changes @root v1", "changes @root old", "anchor a",  "item f",
                            "create n", "delete d",         "modify m",          "list none", "nonsense"};
  // Even "nonsense" returns true, as only quit ends the reading. Ten commands stay below the
  // host's limit of 64, so none waits for a slot.
  for (const char* c : commands) EXPECT_TRUE(host_.HandleLine(c));
  json list = AnswerTo(1);
  EXPECT_EQ(list["container"], "NSFileProviderRootContainerItemIdentifier");
  // ASSERT, because the lines below index into the array.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][1]["id"], "y");
  EXPECT_EQ(list["items"][0]["documentSize"], 3);
  // The fake's empty date must appear as null.
  EXPECT_EQ(list["items"][0]["creationDate"], nullptr);
  EXPECT_EQ(list["items"][0]["contentVersion"], "c");
  EXPECT_EQ(list["nextPage"], nullptr);
  json changes = AnswerTo(2);
  EXPECT_EQ(changes["updated"][0]["id"], "u");
  EXPECT_EQ(changes["deleted"], json::array({"d"}));
  EXPECT_EQ(changes["anchor"], "next");
  EXPECT_EQ(AnswerTo(3)["error"]["code"], -1002);
  EXPECT_EQ(AnswerTo(4)["anchor"], "now");
  EXPECT_EQ(AnswerTo(5)["item"]["description"], "item f");
  // The fake completes inside the call, so this answer shows that "error" survives until
  // "progress" joins it.
  json created = AnswerTo(6);
  EXPECT_EQ(created["error"]["code"], -1005);
  EXPECT_EQ(created["error"]["userInfo"]["k"], "v");
  EXPECT_EQ(created["progress"], true);
  json deleted = AnswerTo(7);  // its completion came after the call returned
  EXPECT_EQ(deleted["error"], nullptr);
  EXPECT_EQ(deleted["progress"], false);
  EXPECT_EQ(AnswerTo(9)["error"]["code"], -1005);
  // The parser refused this line, so the answer has no verb and says "error" instead.
  EXPECT_EQ(AnswerTo(10)["op"], "error");
  EXPECT_TRUE(host_.WaitIdle(5s));
}

TEST_F(HostLines, AFetchReportsItsProgressAndCanBeCancelled) {
  EXPECT_TRUE(host_.HandleLine("fetch f"));
  // Idle means Run has returned, so the progress is stored and its change handler set. Without
  // this wait the count below could be set before anyone listens.
  ASSERT_TRUE(host_.WaitIdle(5s));
  std::shared_ptr<FileProvider::Progress> progress;
  {
    std::lock_guard<std::mutex> l(extension_->m);
    progress = extension_->progress;
  }
  ASSERT_TRUE(progress);
  // 42 of the 100 units the fake started with; the handler turns this into a "progress" line under
  // the fetch's number, 1.
  progress->SetCompletedUnitCount(42);
  json p = AnswerTo(1, "progress");
  EXPECT_EQ(p["completed"], 42);
  EXPECT_EQ(p["total"], 100);
  EXPECT_TRUE(host_.HandleLine("cancel f"));
  EXPECT_EQ(AnswerTo(2)["cancelled"], true);
  // Cancelling, command 2, makes the fake complete the fetch, so the answer belongs to command 1.
  // The op is needed because a progress line already has that number.
  EXPECT_EQ(AnswerTo(1, "fetch")["error"]["domain"], "Cancelled");
  EXPECT_TRUE(host_.HandleLine("cancel other"));
  // This id was never fetched, so there is nothing to cancel, and that is an answer and not an
  // error.
  EXPECT_EQ(AnswerTo(3)["cancelled"], false);
}

TEST_F(HostLines, InvalidationHappensOnceAndQuitEndsTheLines) {
  EXPECT_TRUE(host_.HandleLine("invalidate"));
  // Waiting here fixes the order: the two commands run on separate threads, and the second could
  // otherwise be the first to invalidate.
  EXPECT_EQ(AnswerTo(1)["already"], false);
  EXPECT_TRUE(host_.HandleLine("invalidate"));
  EXPECT_EQ(AnswerTo(2)["already"], true);
  // The call without a command, as main makes it at the end; the count below stays 1 after three
  // requests.
  host_.InvalidateOnce(-1);
  EXPECT_EQ(extension_->invalidations, 1);
  EXPECT_FALSE(host_.HandleLine("quit"));
}

TEST(HostOptions, NeedTheExtensionAndAPlainDomainIdentifier) {
  std::string error;
  // The program's name counts as the first of the five entries.
  const char* full[] = {"host", "--extension", "x.so", "--domain", "com.example.drive"};
  auto o = FileProviderHost::ParseHostOptions(5, full, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->extension_path, "x.so");
  EXPECT_EQ(o->domain_identifier, "com.example.drive");
  // `error` is a fragment to be found in the message. The identifier names a folder in the store,
  // so "../d", "a/b" and ".d" are refused as not plain.
  struct Case {
    std::vector<const char*> argv;
    const char* error;
  } refused[] = {
      {{"host", "--extension", "x.so"}, "--extension and --domain are required"},
      {{"host", "--domain"}, "missing value of --domain"},
      // The folders come from the store now.
      {{"host", "--extension", "x.so", "--domain", "d", "--temporary-dir", "/t"}, "unknown option --temporary-dir"},
      {{"host", "--extension", "x.so", "--domain", "../d"}, "no plain identifier"},
      {{"host", "--extension", "x.so", "--domain", "a/b"}, "no plain identifier"},
      {{"host", "--extension", "x.so", "--domain", ".d"}, "no plain identifier"},
  };
  for (const auto& c : refused) {
    // Emptied so that a message left from the case before cannot satisfy the search.
    error.clear();
    EXPECT_FALSE(FileProviderHost::ParseHostOptions(static_cast<int>(c.argv.size()), c.argv.data(), error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The host reads the store as the domain manager lays it out: a record per domain.
TEST(HostLookUp, FindsTheDomainsRecordAndAsksTheStoreForItsTemporaryFolder) {
  CommonTesting::TempFolder dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string store = dir / "store";
  // Only the domain's own folder is made; its tmp folder is left out, so finding it later shows
  // that the host's calls created it.
  std::filesystem::create_directories(store + "/domains/d");
  // The unnamed stream closes at the end of this statement, so the record is on disk before the
  // lookup reads it.
  std::ofstream(store + "/domains/d/domain.json") << R"({"identifier": "d", "displayName": "Drive D"})";
  ::setenv("FILEPROVIDER_STANDIN_DIR", store.c_str(), 1);
  std::string error;
  auto found = FileProviderHost::LookUpDomain("d", error);
  auto missing = FileProviderHost::LookUpDomain("e", error);
  // Guarded by hand instead of by ASSERT, which would leave the test early with the environment
  // variable still set for later tests.
  const auto tmp = found ? found->manager->TemporaryDirectoryURL() : std::nullopt;
  // With its record gone the domain is no longer registered, and the same manager must then give
  // no folder: it asks the store at each call.
  std::filesystem::remove(store + "/domains/d/domain.json");
  const auto after_removal = found ? found->manager->TemporaryDirectoryURL() : std::nullopt;
  ::unsetenv("FILEPROVIDER_STANDIN_DIR");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->domain.identifier, "d");
  EXPECT_EQ(found->domain.display_name, "Drive D");
  EXPECT_EQ(found->user_visible_directory, store + "/CloudStorage/d");
  EXPECT_EQ(tmp, store + "/domains/d/tmp");
  EXPECT_TRUE(std::filesystem::is_directory(store + "/domains/d/tmp"));
  EXPECT_EQ(after_removal, std::nullopt);
  EXPECT_FALSE(missing);
  // The text is from the second lookup, which failed for "e" and named the store it searched.
  EXPECT_EQ(error, "the domain e is not registered in " + store);
}

TEST(HostLoad, ALibraryWithoutTheFactoryIsRefused) {
  std::string error;
  // Left with its default values, since both loads fail before the factory would be given the
  // domain.
  const FileProviderHost::StoredDomain d;
  EXPECT_FALSE(FileProviderHost::Host::Load(
      "/nonexistent/libnothing.so", d, [](const std::string&) {}, error));
  EXPECT_NE(error.find("unable to load the extension"), std::string::npos);
  // A library that does load but lacks the factory, so this gets past dlopen and fails at dlsym.
  // Without a slash in the name, the loader looks in its usual folders.
  EXPECT_FALSE(FileProviderHost::Host::Load(
      "libc.so.6", d, [](const std::string&) {}, error));
  EXPECT_EQ(error, "the extension exports no FileProviderExtensionCreate");
}

}  // namespace
