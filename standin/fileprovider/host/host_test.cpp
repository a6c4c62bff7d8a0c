#include "standin/fileprovider/host/host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Item : public FileProvider::Item {
 public:
  explicit Item(std::string id) : id_(std::move(id)) {}
  std::string Filename() const override { return id_; }
  std::string Identifier() const override { return id_; }
  std::string ParentIdentifier() const override { return FileProvider::kRootContainerItemIdentifier; }
  std::uint64_t Capabilities() const override { return 1; }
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

class Enumerator : public FileProvider::Enumerator {
 public:
  void Invalidate() override {}
  void EnumerateItems(std::shared_ptr<FileProvider::EnumerationObserver> o, const FileProvider::Page&) override {
    // From another thread, as an extension answers.
    std::thread([o] {
      o->DidEnumerateItems({std::make_shared<Item>("x"), std::make_shared<Item>("y")});
      o->FinishEnumeratingUpToPage(std::nullopt);
    }).detach();
  }
  void EnumerateChanges(std::shared_ptr<FileProvider::ChangeObserver> o, const FileProvider::SyncAnchor& a) override {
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
    if (c == "none") {
      e = FileProvider::Error{FileProvider::kErrorDomain, -1005, {}};
      return nullptr;
    }
    return std::make_shared<Enumerator>();
  }
  std::shared_ptr<FileProvider::Progress> ItemForIdentifier(const std::string& id, const FileProvider::Request&,
                                                            FileProvider::ItemCompletion c) override {
    c(std::make_shared<Item>(id), std::nullopt);
    return std::make_shared<FileProvider::Progress>();
  }
  std::shared_ptr<FileProvider::Progress> FetchContents(const std::string& id,
                                                        const std::optional<FileProvider::ItemVersion>&,
                                                        const FileProvider::Request&,
                                                        FileProvider::FetchCompletion c) override {
    auto p = std::make_shared<FileProvider::Progress>(100);
    p->SetCancellable(true);
    p->SetCancellationHandler([c, id] { c(std::nullopt, nullptr, FileProvider::Error{"Cancelled", 1, {}}); });
    std::lock_guard<std::mutex> l(m);
    progress = p;
    return p;
  }
  std::shared_ptr<FileProvider::Progress> CreateItem(std::shared_ptr<const FileProvider::Item>,
                                                     FileProvider::ItemFields, const std::optional<std::string>&,
                                                     const FileProvider::Request&,
                                                     FileProvider::CreateCompletion c) override {
    c(nullptr, 0, false, FileProvider::Error{FileProvider::kErrorDomain, -1005, {{"k", "v"}}});
    return std::make_shared<FileProvider::Progress>();
  }
  std::shared_ptr<FileProvider::Progress> DeleteItem(const std::string&, const FileProvider::ItemVersion&,
                                                     const FileProvider::Request&,
                                                     FileProvider::DeleteCompletion c) override {
    // Later, from another thread.
    std::thread([c] { c(std::nullopt); }).detach();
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
            lines_.push_back(json::parse(line));
          }
          cv_.notify_all();
        }) {}
  // The answer to the command of this number (the first line of the op given).
  json AnswerTo(long seq, const std::string& op = "") {
    std::unique_lock<std::mutex> l(m_);
    json found;
    cv_.wait_for(l, 5s, [&] {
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
  FileProviderHost::Host host_;
};

TEST_F(HostLines, EachCommandIsAnsweredWithItsNumber) {
  const char* commands[] = {"list",     "changes @root v1", "changes @root old", "anchor a",  "item f",
                            "create n", "delete d",         "modify m",          "list none", "nonsense"};
  for (const char* c : commands) EXPECT_TRUE(host_.HandleLine(c));
  json list = AnswerTo(1);
  EXPECT_EQ(list["container"], "NSFileProviderRootContainerItemIdentifier");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][1]["id"], "y");
  EXPECT_EQ(list["items"][0]["documentSize"], 3);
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
  json created = AnswerTo(6);
  EXPECT_EQ(created["error"]["code"], -1005);
  EXPECT_EQ(created["error"]["userInfo"]["k"], "v");
  EXPECT_EQ(created["progress"], true);
  json deleted = AnswerTo(7);  // its completion came after the call returned
  EXPECT_EQ(deleted["error"], nullptr);
  EXPECT_EQ(deleted["progress"], false);
  EXPECT_EQ(AnswerTo(9)["error"]["code"], -1005);
  EXPECT_EQ(AnswerTo(10)["op"], "error");
  EXPECT_TRUE(host_.WaitIdle(5s));
}

TEST_F(HostLines, AFetchReportsItsProgressAndCanBeCancelled) {
  EXPECT_TRUE(host_.HandleLine("fetch f"));
  ASSERT_TRUE(host_.WaitIdle(5s));
  std::shared_ptr<FileProvider::Progress> progress;
  {
    std::lock_guard<std::mutex> l(extension_->m);
    progress = extension_->progress;
  }
  ASSERT_TRUE(progress);
  progress->SetCompletedUnitCount(42);
  json p = AnswerTo(1, "progress");
  EXPECT_EQ(p["completed"], 42);
  EXPECT_EQ(p["total"], 100);
  EXPECT_TRUE(host_.HandleLine("cancel f"));
  EXPECT_EQ(AnswerTo(2)["cancelled"], true);
  EXPECT_EQ(AnswerTo(1, "fetch")["error"]["domain"], "Cancelled");
  EXPECT_TRUE(host_.HandleLine("cancel other"));
  EXPECT_EQ(AnswerTo(3)["cancelled"], false);
}

TEST_F(HostLines, InvalidationHappensOnceAndQuitEndsTheLines) {
  EXPECT_TRUE(host_.HandleLine("invalidate"));
  EXPECT_EQ(AnswerTo(1)["already"], false);
  EXPECT_TRUE(host_.HandleLine("invalidate"));
  EXPECT_EQ(AnswerTo(2)["already"], true);
  host_.InvalidateOnce(-1);
  EXPECT_EQ(extension_->invalidations, 1);
  EXPECT_FALSE(host_.HandleLine("quit"));
}

TEST(HostOptions, NeedTheExtensionAndTheDomain) {
  std::string error;
  const char* full[] = {"host", "--extension",        "x.so", "--domain", "d", "--temporary-dir",
                        "/t",   "--user-visible-dir", "/v"};
  auto o = FileProviderHost::ParseHostOptions(9, full, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->domain.identifier, "d");
  EXPECT_EQ(o->domain.display_name, "d");
  EXPECT_EQ(o->temporary_directory, "/t");
  const char* missing[] = {"host", "--extension", "x.so"};
  EXPECT_FALSE(FileProviderHost::ParseHostOptions(3, missing, error));
  const char* dangling[] = {"host", "--domain"};
  EXPECT_FALSE(FileProviderHost::ParseHostOptions(2, dangling, error));
  EXPECT_EQ(error, "missing value of --domain");
  // The folders of the manager: none when no temporary folder was given.
  EXPECT_FALSE(FileProviderHost::FolderManager("").TemporaryDirectoryURL());
  EXPECT_EQ(FileProviderHost::FolderManager("/t").TemporaryDirectoryURL(), "/t");
}

TEST(HostLoad, ALibraryWithoutTheFactoryIsRefused) {
  std::string error;
  FileProviderHost::HostOptions o;
  o.extension_path = "/nonexistent/libnothing.so";
  EXPECT_FALSE(FileProviderHost::Host::Load(
      o, [](const std::string&) {}, error));
  EXPECT_NE(error.find("unable to load the extension"), std::string::npos);
  o.extension_path = "libc.so.6";
  EXPECT_FALSE(FileProviderHost::Host::Load(
      o, [](const std::string&) {}, error));
  EXPECT_EQ(error, "the extension exports no FileProviderExtensionCreate");
}

}  // namespace
