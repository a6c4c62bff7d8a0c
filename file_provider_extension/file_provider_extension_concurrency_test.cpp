// The extension's tables under threads of the system and events of the helper at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "file_provider_extension/file_provider_extension.h"
#include "file_provider_extension/testing/fake_helper.h"
#include "standin/xpc/testing/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using ExtensionTest::FakeHelper;
using ExtensionTest::Results;
using Xpc::Value;

constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";

class Manager : public FileProvider::ExtensionManager {
 public:
  explicit Manager(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> TemporaryDirectoryURL() const override { return dir_; }

 private:
  std::string dir_;
};

class ExtensionUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = FakeHelper::Make(dir_ / "helper.sock");
    Tandrel::ExtensionSettings s;
    s.service_name = "com.example.drive.test";
    const std::string path = dir_ / "helper.sock";
    s.connect = [path] { return Xpc::Connection::ToSocketPath(path, false); };
    s.uid = getuid();
    s.pid = 99;
    extension_ =
        Tandrel::ZentrikFileProviderExtension::InitWithDomain({"d", "D"}, std::make_shared<Manager>(dir_.Path()), s);
    ASSERT_TRUE(extension_);
    ASSERT_TRUE(helper_->WaitForCall("register:viewer:99:" + std::to_string(getuid())));
  }
  void TearDown() override {
    if (extension_) extension_->Invalidate();
  }
  XpcTest::TempFolder dir_;
  std::shared_ptr<FakeHelper> helper_;
  std::shared_ptr<Tandrel::ZentrikFileProviderExtension> extension_;
};

TEST_F(ExtensionUnderLoad, EveryListingIsAnsweredOnceWhileAnswersAndInvalidationRace) {
  helper_->AnswerBrowse("a", {Value::MakeDictionary({{"id", Value::String("a/1")}})});
  helper_->AnswerBrowse("b", {});
  constexpr int kThreads = 8, kEach = 40;
  auto answers = std::make_shared<std::vector<std::atomic<int>>>(kThreads * kEach);
  auto done = std::make_shared<Results<int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const char* ids[] = {"a", "b", "c", "d"};
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        extension_->RequestContents(std::string(ids[n % 4]), [answers, done, n](std::optional<Value::Array>) {
          ++(*answers)[n];
          done->Add(n);
        });
      }
    });
  // The application answers "c" now and then, from its own thread.
  std::thread app([&] {
    for (int i = 0; i < 20; ++i) {
      // The invalidation may end the connection under the application: that is the race.
      (void)helper_->TryDeliver("browseCompleted", {{"item", Value::MakeDictionary({{"id", Value::String("c")}})},
                                                    {"content", Value::MakeArray({})}});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(5ms);
  extension_->Invalidate();
  for (auto& t : threads) t.join();
  app.join();
  // "d" was never answered by anyone but the invalidation; requests after it got nil at once.
  EXPECT_EQ(done->Wait(kThreads * kEach, 10s).size(), static_cast<std::size_t>(kThreads * kEach));
  std::this_thread::sleep_for(20ms);
  for (int n = 0; n < kThreads * kEach; ++n) EXPECT_EQ((*answers)[n].load(), 1) << "request " << n;
}

TEST_F(ExtensionUnderLoad, ConcurrentFetchesOfOneItemShareOneDownload) {
  helper_->AnswerBrowse(kRoot, {Value::MakeDictionary({{"id", Value::String("f")}, {"name", Value::String("f")}})});
  helper_->AnswerBrowse("f", {});
  constexpr int kThreads = 8;
  auto fetched = std::make_shared<Results<std::string>>();
  std::vector<std::shared_ptr<FileProvider::Progress>> progress(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      progress[t] = extension_->FetchContents("f", std::nullopt, {"test"},
                                              [fetched](std::optional<std::string> url, auto, auto error) {
                                                fetched->Add(error ? "error" : url.value_or(""));
                                              });
    });
  for (auto& t : threads) t.join();
  auto requests = helper_->WaitForEvents("downloadRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  for (auto& p : progress) EXPECT_EQ(p, progress[0]);
  helper_->Deliver("downloadCompleted", {{"item", Value::MakeDictionary({{"id", Value::String("f")}})},
                                         {"path", Value::String("whatever")}});
  auto got = fetched->Wait(kThreads);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
  for (const auto& url : got) EXPECT_EQ(url, progress[0]->FileURL());
  EXPECT_EQ(helper_->Count("downloadRequest"), 1u);
}

}  // namespace
