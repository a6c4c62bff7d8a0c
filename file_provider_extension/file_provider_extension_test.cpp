#include "file_provider_extension/file_provider_extension.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "file_provider_extension/enumerators.h"
#include "file_provider_extension/extension_log.h"
#include "file_provider_extension/testing/fake_helper.h"
#include "standin/oslog/oslog.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ExtensionTest::FakeHelper;
using ExtensionTest::Results;
using Tandrel::ZentrikFileProviderExtension;
using Xpc::Value;

constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kService = "com.example.drive.test";
constexpr pid_t kPid = 4321;

class Manager : public FileProvider::ExtensionManager {
 public:
  explicit Manager(std::optional<std::string> dir) : dir_(std::move(dir)) {}
  std::optional<std::string> TemporaryDirectoryURL() const override { return dir_; }

 private:
  std::optional<std::string> dir_;
};

Value Entry(const std::string& id, bool folder = false) {
  const auto slash = id.rfind('/');
  return Value::MakeDictionary({{"id", Value::String(id)},
                                {"parentId", Value::String(slash == std::string::npos ? kRoot : id.substr(0, slash))},
                                {"name", Value::String(slash == std::string::npos ? id : id.substr(slash + 1))},
                                {"isFolder", Value::Bool(folder)}});
}
Value ItemRef(const std::string& id) { return Value::MakeDictionary({{"id", Value::String(id)}}); }
std::string IdOf(const Value& data) { return Tandrel::TextOf(data, "id").value_or(""); }

struct Fetched {
  std::optional<std::string> url;
  std::string item_id;
  std::optional<FileProvider::Error> error;
};

// The extension of one domain, connected to a fake helper in this process.
class Extension : public ::testing::Test {
 protected:
  void SetUp() override {
    temporary_ = dir_ / "tmp";
    fs::create_directory(temporary_);
    helper_ = FakeHelper::Make(dir_ / "helper.sock");
  }
  void TearDown() override {
    if (extension_) extension_->Invalidate();
    extension_.reset();
    OsLog::SetSinkForTesting({});
  }
  // Connected to the helper at `socket` in the test's folder.
  std::shared_ptr<ZentrikFileProviderExtension> Make(std::chrono::milliseconds wait_limit = 5s,
                                                     const std::string& socket = "helper.sock") {
    Tandrel::ExtensionSettings s;
    s.service_name = kService;
    const std::string path = dir_ / socket;
    s.connect = [this, path] {
      ++connects_;
      return Xpc::Connection::ToSocketPath(path, false);
    };
    s.wait_limit = wait_limit;
    s.uid = getuid();
    s.pid = kPid;
    auto e = ZentrikFileProviderExtension::InitWithDomain({"drive", "Drive"}, std::make_shared<Manager>(temporary_), s);
    EXPECT_TRUE(e);
    EXPECT_TRUE(helper_->WaitForCall("register:viewer:" + std::to_string(kPid) + ":" + std::to_string(getuid())));
    return e;
  }
  std::function<void(std::optional<std::string>, std::shared_ptr<const FileProvider::Item>,
                     std::optional<FileProvider::Error>)>
  FetchInto(const std::shared_ptr<Results<Fetched>>& r) {
    return [r](std::optional<std::string> url, std::shared_ptr<const FileProvider::Item> item,
               std::optional<FileProvider::Error> e) {
      r->Add({url, item ? item->Identifier() : "", e});
    };
  }
  // Lists what a file's lookup needs: the parent with the entry, the file with nothing.
  void Serve(const std::string& parent, const std::vector<std::string>& ids) {
    Value::Array entries;
    for (const auto& id : ids) {
      entries.push_back(Entry(id));
      helper_->AnswerBrowse(id, {});
    }
    helper_->AnswerBrowse(parent, entries);
  }

  XpcTest::TempFolder dir_;
  std::string temporary_;
  std::shared_ptr<FakeHelper> helper_;
  std::shared_ptr<ZentrikFileProviderExtension> extension_;
  std::atomic<int> connects_{0};
};

TEST_F(Extension, ADomainWithoutATemporaryFolderGetsNoObjectAndNoConnection) {
  auto lines = std::make_shared<Results<std::string>>();
  OsLog::SetSinkForTesting([lines](OsLog::Level, const std::string& line) { lines->Add(line); });
  Tandrel::ExtensionSettings s;
  s.connect = [this] {
    ++connects_;
    return nullptr;
  };
  EXPECT_FALSE(ZentrikFileProviderExtension::InitWithDomain({"d7", "D"}, std::make_shared<Manager>(std::nullopt), s));
  EXPECT_FALSE(ZentrikFileProviderExtension::InitWithDomain({"d7", "D"}, nullptr, s));
  EXPECT_EQ(connects_, 0);
  auto logged = lines->Wait(1);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("Unable to get temporary directory URL for domain: <domain d7"), std::string::npos);
}

TEST_F(Extension, ListingsOfOneIdentifierShareOneBrowse) {
  extension_ = Make();
  auto a = std::make_shared<Results<std::optional<Value::Array>>>();
  extension_->RequestContents(std::string("a"), a->Adder());
  extension_->RequestContents(std::string("a"), a->Adder());
  auto sent = helper_->WaitForEvents("browseRequest", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(IdOf(sent[0].data), "a");
  // An answer for an identifier nothing waits for changes nothing.
  helper_->Deliver("browseCompleted", {{"item", ItemRef("other")}, {"content", Value::MakeArray({Entry("x")})}});
  helper_->Deliver("browseCompleted", {{"item", ItemRef("a")}, {"content", Value::MakeArray({Entry("a/1")})}});
  auto got = a->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& answer : got) {
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(IdOf((*answer)[0]), "a/1");
  }
  // The entry is gone: the next listing asks again.
  extension_->RequestContents(std::string("a"), a->Adder());
  EXPECT_EQ(helper_->WaitForEvents("browseRequest", 2).size(), 2u);
  // No identifier: nothing to ask, nil at once.
  auto none = std::make_shared<Results<std::optional<Value::Array>>>();
  extension_->RequestContents(std::nullopt, none->Adder());
  ASSERT_EQ(none->Wait(1).size(), 1u);
  EXPECT_FALSE(none->Wait(1)[0]);
}

TEST_F(Extension, AFailedBrowseAnswersEveryWaitingListingWithNothing) {
  extension_ = Make();
  auto r = std::make_shared<Results<std::optional<Value::Array>>>();
  extension_->RequestContents(std::string("a/b"), r->Adder());
  extension_->RequestContents(std::string("a/b"), r->Adder());
  ASSERT_EQ(helper_->WaitForEvents("browseRequest", 1).size(), 1u);
  helper_->Deliver("browseFailed", {{"item", ItemRef("a/b")}, {"errorDescription", Value::String("gone")}});
  auto got = r->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0]);
  EXPECT_FALSE(got[1]);
}

TEST_F(Extension, ChangeSetsAskEveryTimeAndOneAnswerServesAllWaiting) {
  extension_ = Make();
  using Changes =
      std::tuple<std::optional<std::string>, std::optional<Value::Array>, std::optional<std::vector<std::string>>>;
  auto r = std::make_shared<Results<Changes>>();
  auto reply = [r](std::optional<std::string> a, std::optional<Value::Array> u,
                   std::optional<std::vector<std::string>> d) {
    r->Add({a, u, d});
  };
  extension_->RequestChanges(std::nullopt, reply);
  extension_->RequestChanges(std::string("v1"), reply);
  auto sent = helper_->WaitForEvents("changesRequest", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].data.AsDictionary().empty());
  EXPECT_EQ(sent[1].data, Value::MakeDictionary({{"anchor", Value::Bytes("v1")}}));
  helper_->Deliver("changesCompleted", {{"anchor", Value::Bytes("v2")},
                                        {"deletedIdentifiers", Value::MakeArray({Value::String("x"), Value::Int(3)})}});
  auto got = r->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [anchor, updated, deleted] : got) {
    EXPECT_EQ(anchor, "v2");
    EXPECT_FALSE(updated);
    EXPECT_EQ(deleted, std::vector<std::string>{"x"});  // what is not an identifier is left out
  }
}

TEST_F(Extension, ItemRequestsBrowseTheParentAndTheItem) {
  extension_ = Make();
  Serve("a", {"a/b"});
  helper_->AnswerBrowse("a/b", {Entry("a/b/c"), Entry("a/b/d")});
  helper_->AnswerBrowse(kRoot, {Entry("a", true)});
  using Answer = std::pair<std::string, long>;
  auto r = std::make_shared<Results<Answer>>();
  auto completion = [r](std::shared_ptr<const FileProvider::Item> item, std::optional<FileProvider::Error> e) {
    r->Add({item ? item->Description() : "", e ? e->code : 0});
  };
  struct Case {
    const char* id;
    std::string description;
    long code;
    std::vector<std::string> browsed;
  } cases[] = {
      {"a/b/c", "File (name: c, id: a/b/c, parent: a/b, version: 1)", 0, {"a", "a/b"}},
      {"a", "Folder (name: a, id: a, parent: , version: 1)", 0, {kRoot}},
      {kRoot, "Folder (name: root, id: , parent: , version: 1)", 0, {kRoot}},
      {"a/b/zz", "", -1005, {"a", "a/b"}},
  };
  std::size_t answered = 0, browses = 0;
  for (const auto& c : cases) {
    extension_->ItemForIdentifier(c.id, {"test"}, completion);
    auto got = r->Wait(++answered);
    ASSERT_EQ(got.size(), answered);
    EXPECT_EQ(got.back(), Answer(c.description, c.code)) << c.id;
    browses += c.browsed.size();
    auto sent = helper_->WaitForEvents("browseRequest", browses);
    ASSERT_EQ(sent.size(), browses) << c.id;
    for (std::size_t i = 0; i < c.browsed.size(); ++i)
      EXPECT_EQ(IdOf(sent[browses - c.browsed.size() + i].data), c.browsed[i]) << c.id;
  }
  // The trash and the working set have no items, and nobody is asked.
  for (const char* id :
       {"NSFileProviderTrashContainerItemIdentifier", "NSFileProviderWorkingSetContainerItemIdentifier"}) {
    std::optional<FileProvider::Error> error;
    EXPECT_FALSE(extension_->ItemForIdentifier(id, {"test"}, [&](auto, auto e) { error = e; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error->code, 3328);
  }
  EXPECT_EQ(helper_->Count("browseRequest"), browses);
}

TEST_F(Extension, FetchesOfOneItemShareOneDownloadIntoAPrivateNewFile) {
  extension_ = Make();
  Serve(kRoot, {"f.bin"});
  const mode_t old_mask = umask(0);
  auto r = std::make_shared<Results<Fetched>>();
  auto p1 = extension_->FetchContents("f.bin", std::nullopt, {"test"}, FetchInto(r));
  auto p2 = extension_->FetchContents("f.bin", std::nullopt, {"test"}, FetchInto(r));
  umask(old_mask);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1->TotalUnitCount(), 100);
  EXPECT_TRUE(p1->IsCancellable());
  EXPECT_FALSE(p1->IsPausable());
  auto requests = helper_->WaitForEvents("downloadRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string path = Tandrel::TextOf(requests[0].data, "path").value_or("");
  EXPECT_EQ(path, p1->FileURL());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(temporary_));
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex("com\\.example\\.drive\\.test_[0-9A-F-]{36}\\.tmp")))
      << path;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // whatever the umask
  // The item goes with its own listing.
  const Value* item = Tandrel::Find(requests[0].data, "item");
  ASSERT_TRUE(item);
  EXPECT_EQ(IdOf(*item), "f.bin");
  EXPECT_TRUE(Tandrel::ArrayOf(*item, "subContent"));

  helper_->Deliver("progressUpdated", {{"item", ItemRef("f.bin")}, {"value", Value::Int(42)}});
  for (int i = 0; i < 5000 && p1->CompletedUnitCount() != 42; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(p1->CompletedUnitCount(), 42);
  // Without a path nothing happens; with another path the file handed on is still ours.
  helper_->Deliver("downloadCompleted", {{"item", *item}});
  helper_->Deliver("downloadCompleted", {{"item", *item}, {"path", Value::String("/etc/passwd")}});
  auto got = r->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& f : got) {
    EXPECT_EQ(f.url, path);
    EXPECT_EQ(f.item_id, "f.bin");
    EXPECT_FALSE(f.error);
  }
  EXPECT_EQ(p1->CompletedUnitCount(), 100);
  EXPECT_EQ(helper_->Count("downloadRequest"), 1u);
}

TEST_F(Extension, FailedDownloadsCarryTheApplicationsText) {
  extension_ = Make();
  Serve(kRoot, {"with.txt", "without.txt"});
  auto with = std::make_shared<Results<Fetched>>();
  auto without = std::make_shared<Results<Fetched>>();
  extension_->FetchContents("with.txt", std::nullopt, {"test"}, FetchInto(with));
  extension_->FetchContents("without.txt", std::nullopt, {"test"}, FetchInto(without));
  ASSERT_EQ(helper_->WaitForEvents("downloadRequest", 2).size(), 2u);
  helper_->Deliver("downloadFailed", {{"item", ItemRef("with.txt")}, {"errorDescription", Value::String("disk full")}});
  helper_->Deliver("downloadFailed", {{"item", ItemRef("without.txt")}});
  auto a = with->Wait(1), b = without->Wait(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(a[0].error);
  EXPECT_EQ(a[0].error->domain, "NSFileProviderErrorDomain");
  EXPECT_EQ(a[0].error->code, -2005);
  EXPECT_EQ(a[0].error->user_info, (std::map<std::string, std::string>{{"NSDebugDescription", "disk full"}}));
  EXPECT_FALSE(a[0].url);
  EXPECT_EQ(a[0].item_id, "with.txt");
  ASSERT_TRUE(b[0].error);
  EXPECT_EQ(b[0].error->code, -2005);
  EXPECT_TRUE(b[0].error->user_info.empty());
}

TEST_F(Extension, AFetchThatCannotBeAskedForFailsAtOnce) {
  extension_ = Make();
  Serve(kRoot, {"here.txt"});
  // An item the parent's listing lacks.
  auto unknown = std::make_shared<Results<Fetched>>();
  extension_->FetchContents("gone.txt", std::nullopt, {"test"}, FetchInto(unknown));
  ASSERT_EQ(unknown->Wait(1).size(), 1u);
  EXPECT_EQ(unknown->Wait(1)[0].error->code, -1005);
  // A temporary folder that is no longer there: nothing to write into.
  fs::remove_all(temporary_);
  auto nowhere = std::make_shared<Results<Fetched>>();
  extension_->FetchContents("here.txt", std::nullopt, {"test"}, FetchInto(nowhere));
  ASSERT_EQ(nowhere->Wait(1).size(), 1u);
  EXPECT_EQ(nowhere->Wait(1)[0].error->code, -2005);
  EXPECT_EQ(helper_->Count("downloadRequest"), 0u);
}

TEST_F(Extension, ACancelledDownloadTellsTheApplication) {
  extension_ = Make();
  Serve(kRoot, {"f"});
  auto r = std::make_shared<Results<Fetched>>();
  auto progress = extension_->FetchContents("f", std::nullopt, {"test"}, FetchInto(r));
  ASSERT_EQ(helper_->WaitForEvents("downloadRequest", 1).size(), 1u);
  progress->Cancel();
  auto cancels = helper_->WaitForEvents("downloadCancel", 1);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(IdOf(*Tandrel::Find(cancels[0].data, "item")), "f");
  EXPECT_EQ(r->Size(), 0u);  // the entry stays until the application answers
}

// A download that ends without content takes its file with it, whatever ended it: a full disk
// would otherwise keep every later download from being written.
TEST_F(Extension, DownloadsThatEndWithoutContentLeaveNoFile) {
  struct Case {
    const char* what;
    std::chrono::milliseconds wait_limit;
    std::function<void(ZentrikFileProviderExtension&, FileProvider::Progress&)> end;
    bool answered;  // the fetch gets an answer (an invalidation drops it unanswered)
  } cases[] = {
      {"refused by the application", 5s,
       [this](auto&, auto&) {
         helper_->Deliver("downloadFailed",
                          {{"item", ItemRef("f")}, {"errorDescription", Value::String("No space left on device")}});
       },
       true},
      {"cancelled, then answered", 5s,
       [this](auto&, FileProvider::Progress& p) {
         p.Cancel();
         ASSERT_EQ(helper_->WaitForEvents("downloadCancel", 1).size(), 1u);
         helper_->Deliver("downloadFailed", {{"item", ItemRef("f")}, {"errorDescription", Value::String("Cancelled")}});
       },
       true},
      // Time limits that outlast a thread stalled by a loaded machine before the file is written.
      {"cancelled, never answered", 2s, [](auto&, FileProvider::Progress& p) { p.Cancel(); }, true},
      {"never answered", 2s, [](auto&, auto&) {}, true},
      {"dropped by the invalidation", 5s, [](ZentrikFileProviderExtension& e, auto&) { e.Invalidate(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A helper of its own for each case, so events and registrations are the case's alone.
    const std::string socket = "helper-" + std::to_string(&c - cases) + ".sock";
    helper_ = FakeHelper::Make(dir_ / socket);
    Serve(kRoot, {"f"});
    auto e = Make(c.wait_limit, socket);
    ASSERT_TRUE(e);
    auto r = std::make_shared<Results<Fetched>>();
    auto progress = e->FetchContents("f", std::nullopt, {"test"}, FetchInto(r));
    ASSERT_EQ(helper_->WaitForEvents("downloadRequest", 1).size(), 1u);
    const std::string file = progress->FileURL();
    ASSERT_TRUE(fs::exists(file));
    // The application wrote part of it before it failed (into the file it was given: a file
    // already taken away is not made again).
    std::fstream(file, std::ios::in | std::ios::out) << std::string(4096, 'x');
    c.end(*e, *progress);
    if (c.answered) {
      auto got = r->Wait(1);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_TRUE(got[0].error);
      EXPECT_EQ(got[0].error->code, -2005);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(temporary_));
    e->Invalidate();
  }
}

// Once the helper is gone nothing can be asked for: what waits for an answer fails at once,
// not at the time limit or never.
TEST_F(Extension, RequestsThatCannotBeSentFailAtOnce) {
  auto lines = std::make_shared<Results<std::string>>();
  OsLog::SetSinkForTesting([lines](OsLog::Level, const std::string& line) {
    if (line.find("XPC connection interrupted") != std::string::npos) lines->Add(line);
  });
  extension_ = Make(30s);
  helper_->DropObserverConnection();
  ASSERT_EQ(lines->Wait(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  auto listing = std::make_shared<Results<std::optional<Value::Array>>>();
  extension_->RequestContents(std::string("a"), listing->Adder());
  auto changes = std::make_shared<Results<int>>();
  extension_->RequestChanges(std::nullopt, [changes](auto a, auto u, auto d) { changes->Add(!a && !u && !d); });
  auto listed = listing->Wait(1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0]);
  EXPECT_EQ(changes->Wait(1), std::vector<int>{1});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Extension, WaitsAndDownloadsWithoutAnswerEndAtTheTimeLimit) {
  extension_ = Make(200ms);
  // A listing that never comes: the item request fails instead of blocking for good.
  std::optional<FileProvider::Error> error;
  const auto start = std::chrono::steady_clock::now();
  extension_->ItemForIdentifier("silent/x", {"test"}, [&](auto, auto e) { error = e; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -1005);
  // A download the application never answers fails its fetches and is cancelled.
  Serve(kRoot, {"f"});
  auto r = std::make_shared<Results<Fetched>>();
  auto progress = extension_->FetchContents("f", std::nullopt, {"test"}, FetchInto(r));
  auto got = r->Wait(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].error);
  EXPECT_EQ(got[0].error->code, -2005);
  EXPECT_EQ(helper_->WaitForEvents("downloadCancel", 1).size(), 1u);
  EXPECT_TRUE(progress->IsCancelled());
}

TEST_F(Extension, NewsKeepsADownloadAlive) {
  // News comes four times as often as the time limit, so that a thread stalled by a loaded
  // machine leaves no gap as long.
  extension_ = Make(2s);
  Serve(kRoot, {"f"});
  auto r = std::make_shared<Results<Fetched>>();
  extension_->FetchContents("f", std::nullopt, {"test"}, FetchInto(r));
  ASSERT_EQ(helper_->WaitForEvents("downloadRequest", 1).size(), 1u);
  for (int value = 10; value <= 50; value += 10) {
    std::this_thread::sleep_for(500ms);
    helper_->Deliver("progressUpdated", {{"item", ItemRef("f")}, {"value", Value::Int(value)}});
  }
  EXPECT_EQ(r->Size(), 0u);  // 2.5 s in, but never 2 s without news
  helper_->Deliver("downloadCompleted", {{"item", ItemRef("f")}, {"path", Value::String("x")}});
  auto got = r->Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].error);
}

TEST_F(Extension, InvalidationAnswersEveryWaitingRequestAndUnregisters) {
  extension_ = Make();
  Serve(kRoot, {"f"});
  auto content = std::make_shared<Results<std::optional<Value::Array>>>();
  for (const char* id : {"a", "a", "b"}) extension_->RequestContents(std::string(id), content->Adder());
  auto changes = std::make_shared<Results<int>>();
  extension_->RequestChanges(std::nullopt, [changes](auto a, auto u, auto d) { changes->Add(!a && !u && !d); });
  auto fetched = std::make_shared<Results<Fetched>>();
  extension_->FetchContents("f", std::nullopt, {"test"}, FetchInto(fetched));
  // A synchronous lookup blocked on a listing nobody will give.
  std::optional<FileProvider::Error> item_error;
  std::thread lookup(
      [&] { extension_->ItemForIdentifier("quiet/x", {"test"}, [&](auto, auto e) { item_error = e; }); });
  ASSERT_EQ(helper_->WaitForEvents("browseRequest", 4).size(), 4u);  // a, b, the root, quiet

  const auto start = std::chrono::steady_clock::now();
  extension_->Invalidate();
  lookup.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 5 s time limit
  ASSERT_TRUE(item_error);
  EXPECT_EQ(item_error->code, -1005);
  auto got = content->Wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& answer : got) EXPECT_FALSE(answer);
  EXPECT_EQ(changes->Wait(1), std::vector<int>{1});
  EXPECT_TRUE(helper_->WaitForCall("unregister:" + std::to_string(kPid) + ":" + std::to_string(getuid())));
  EXPECT_FALSE(extension_->IsActive());

  // Nothing more reaches anyone: no second answer, no download completion.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(content->Size(), 3u);
  EXPECT_EQ(changes->Size(), 1u);
  EXPECT_EQ(fetched->Size(), 0u);
  // A request after the end is answered at once.
  auto late = std::make_shared<Results<std::optional<Value::Array>>>();
  extension_->RequestContents(std::string("a"), late->Adder());
  ASSERT_EQ(late->Wait(1).size(), 1u);
  EXPECT_FALSE(late->Wait(1)[0]);
}

TEST_F(Extension, EnumeratorsPerContainer) {
  extension_ = Make();
  std::optional<FileProvider::Error> error;
  struct Case {
    const char* container;
    bool empty;
    bool entered;
  } cases[] = {
      {"NSFileProviderTrashContainerItemIdentifier", true, false},
      {"NSFileProviderWorkingSetContainerItemIdentifier", false, false},
      {kRoot, false, false},
      {"a/b", false, true},
  };
  std::size_t entered = 0;
  for (const auto& c : cases) {
    auto e = extension_->EnumeratorForContainer(c.container, {"test"}, error);
    ASSERT_TRUE(e);
    EXPECT_EQ(dynamic_cast<Tandrel::EmptyFileProviderEnumerator*>(e.get()) != nullptr, c.empty) << c.container;
    entered += c.entered;
  }
  EXPECT_FALSE(error);
  auto sent = helper_->WaitForEvents("directoryEntered", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, Value::MakeDictionary({{"id", Value::String("a/b")}}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(helper_->Count("directoryEntered"), entered);
}

TEST_F(Extension, RefusesEveryChangeAndSuppressesNothing) {
  extension_ = Make();
  std::vector<long> codes;
  auto record = [&codes](std::optional<FileProvider::Error> e) { codes.push_back(e ? e->code : 0); };
  auto changed = [&record](auto, FileProvider::ItemFields, bool fetch, std::optional<FileProvider::Error> e) {
    EXPECT_FALSE(fetch);
    record(e);
  };
  EXPECT_TRUE(extension_->CreateItem(nullptr, 0, std::nullopt, {"test"}, changed));
  EXPECT_TRUE(extension_->DeleteItem("a", {"1", "1"}, {"test"}, record));
  EXPECT_TRUE(extension_->ModifyItem(nullptr, {"1", "1"}, 0, std::nullopt, {"test"}, changed));
  EXPECT_EQ(codes, (std::vector<long>{-1005, -1005, -1005}));
  extension_->SetInteractionSuppressed(true, "a");
  EXPECT_FALSE(extension_->IsInteractionSuppressed("a"));
  EXPECT_FALSE(extension_->IsInteractionSuppressed("b"));
}

TEST(ParentIdentifier, DropsTheLastComponent) {
  struct Case {
    const char* id;
    const char* parent;
  } cases[] = {{"a/b/c", "a/b"}, {"a", kRoot}, {kRoot, kRoot}, {"", kRoot}, {"a/", "a"}, {"/a", kRoot}};
  for (const auto& c : cases) EXPECT_EQ(Tandrel::ParentIdentifier(c.id), c.parent) << c.id;
}

TEST(UpdateEventObserver, HandsEventsOnOffTheCallersThreadWhileItLives) {
  auto r = std::make_shared<Results<std::string>>();
  const auto caller = std::this_thread::get_id();
  auto observer = Tandrel::UpdateEventObserver::Make([&](const std::string& name, const Value& data) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    r->Add(name + " " + data.Describe());
  });
  observer->DidReceiveUpdateEvent("browseCompleted", Value::MakeDictionary({{"k", Value::Int(1)}}));
  EXPECT_EQ(r->Wait(1), std::vector<std::string>{"browseCompleted {k = 1}"});
  EXPECT_THROW(Tandrel::UpdateEventObserver::Make(nullptr), std::invalid_argument);
}

TEST(ExtensionLog, UncaughtExceptionsAreLoggedWithTheirStack) {
  auto lines = std::make_shared<Results<std::string>>();
  OsLog::SetSinkForTesting([lines](OsLog::Level level, const std::string& line) {
    if (level == OsLog::Level::Error) lines->Add(line);
  });
  Tandrel::HandleException(std::make_exception_ptr(std::runtime_error("boom")));
  OsLog::SetSinkForTesting({});
  auto got = lines->Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(":FileProvider] Uncaught exception: boom"), std::string::npos);
  EXPECT_NE(got[1].find("Stack trace: "), std::string::npos);
}

}  // namespace

namespace {

TEST(ExtensionSettings, TheWaitLimitComesFromTheEnvironmentWhenItIsAPositiveNumber) {
  struct Case {
    const char* value;
    long long ms;
  } cases[] = {{"250", 250}, {nullptr, 60000}, {"0", 60000}, {"-5", 60000}, {"12x", 60000}, {"", 60000}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("TANDREL_EXTENSION_WAIT_MS", c.value, 1);
    else
      unsetenv("TANDREL_EXTENSION_WAIT_MS");
    auto s = Tandrel::ExtensionSettings::ForProcess();
    EXPECT_EQ(s.wait_limit.count(), c.ms) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(s.uid, getuid());
    EXPECT_EQ(s.pid, getpid());
    EXPECT_TRUE(s.connect);
  }
  unsetenv("TANDREL_EXTENSION_WAIT_MS");
}

}  // namespace
