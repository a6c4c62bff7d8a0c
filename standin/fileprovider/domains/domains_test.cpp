/*
 * Runs the domain manager against a temporary store and checks both its answers and the files it
 * leaves behind. Helpers in the fixture turn each completion-handler call into a bounded wait on a
 * future, so a test reads as a sequence of finished steps. Their result is nested: an empty outer
 * optional means that no completion came in time, while an empty inner error means success. Faults
 * are switched by rewriting the store's fault file between those steps.
 */
#include "standin/fileprovider/domains/domains.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "standin/fileprovider/domains/testing/temp_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FileProvider::Domain;
using FileProvider::Manager;
using FileProvider::MaybeError;

// Waits for a call's completion; none when it did not come within the time.
template <typename T>
std::optional<T> Within(std::future<T>& f, std::chrono::milliseconds wait = 5s) {
  // The check comes before get(), which would otherwise block without limit on a call that never
  // completes.
  if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return f.get();
}

struct Listing {
  std::vector<Domain> domains;
  MaybeError error;
};

class DomainsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so nothing is written under an
  // empty store path.
  void SetUp() override { ASSERT_FALSE(store_.empty()); }

  static std::optional<MaybeError> Add(const Domain& d, std::chrono::milliseconds wait = 5s) {
    // This function keeps its own reference to the promise while it waits. If the handler held the
    // only one, dropping an unanswered handler would break the promise, and get() would throw
    // instead of the wait timing out.
    auto p = std::make_shared<std::promise<MaybeError>>();
    auto f = p->get_future();
    Manager::AddDomain(d, [p](MaybeError e) { p->set_value(std::move(e)); });
    return Within(f, wait);
  }
  static std::optional<MaybeError> Remove(const Domain& d) {
    auto p = std::make_shared<std::promise<MaybeError>>();
    auto f = p->get_future();
    Manager::RemoveDomain(d, [p](MaybeError e) { p->set_value(std::move(e)); });
    return Within(f);
  }
  static std::optional<Listing> List(std::chrono::milliseconds wait = 5s) {
    auto p = std::make_shared<std::promise<Listing>>();
    auto f = p->get_future();
    Manager::GetDomains([p](std::vector<Domain> d, MaybeError e) { p->set_value({std::move(d), std::move(e)}); });
    return Within(f, wait);
  }
  static std::optional<std::pair<std::optional<std::string>, MaybeError>> VisibleUrl(
      const Domain& d, const std::string& item = FileProvider::kRootContainerItemIdentifier) {
    auto p = std::make_shared<std::promise<std::pair<std::optional<std::string>, MaybeError>>>();
    auto f = p->get_future();
    // The manager is a temporary that ends with this statement; the queued call works on its own
    // copy of the identifier. The domain needs a plain identifier here, as ForDomain returns null
    // otherwise.
    Manager::ForDomain(d)->GetUserVisibleUrl(item, [p](std::optional<std::string> path, MaybeError e) {
      p->set_value({std::move(path), std::move(e)});
    });
    return Within(f);
  }
  template <typename Call>
  static std::optional<MaybeError> Journaled(Call call) {
    auto p = std::make_shared<std::promise<MaybeError>>();
    auto f = p->get_future();
    call([p](MaybeError e) { p->set_value(std::move(e)); });
    return Within(f);
  }
  // The temporary stream truncates the file and closes it at the end of the statement, so the new
  // text replaces the earlier directives before the next call is made.
  void Faults(const std::string& text) const { std::ofstream(store_ + "/faults") << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Declared before store_, whose initialiser reads it; members are constructed in the order of
  // their declaration.
  FileProviderTesting::TempStore temp_;
  const std::string store_ = temp_.Path();
};

TEST_F(DomainsTest, AnAddedDomainIsListedWithItsFoldersAndRemovingItTakesThemAway) {
  Domain d("com.example.drive", "Drive");
  // Differs from the default of true, so reading false back shows that the flag went through the
  // record.
  d.SetSupportsSyncingTrash(false);
  // Completions come on the manager's own thread.
  auto p = std::make_shared<std::promise<std::thread::id>>();
  auto f = p->get_future();
  Manager::AddDomain(d, [p](MaybeError e) {
    EXPECT_FALSE(e);
    p->set_value(std::this_thread::get_id());
  });
  auto completed_on = Within(f);
  ASSERT_TRUE(completed_on);
  // The comparison is made on the test's thread, so it shows that the handler ran on another one.
  EXPECT_NE(*completed_on, std::this_thread::get_id());

  auto listing = List();
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->domains.size(), 1u);
  EXPECT_EQ(listing->domains[0].Identifier(), "com.example.drive");
  EXPECT_EQ(listing->domains[0].DisplayName(), "Drive");
  EXPECT_FALSE(listing->domains[0].IsHidden());
  EXPECT_FALSE(listing->domains[0].SupportsSyncingTrash());
  auto record = FileProvider::RegisteredDomain("com.example.drive");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DisplayName(), "Drive");
  EXPECT_FALSE(record->SupportsSyncingTrash());

  auto url = VisibleUrl(d);
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->second);
  EXPECT_EQ(url->first, store_ + "/CloudStorage/com.example.drive");
  EXPECT_TRUE(fs::is_directory(*url->first));
  auto tmp = Manager::ForDomain(d)->TemporaryDirectory();
  EXPECT_EQ(tmp, store_ + "/domains/com.example.drive/tmp");
  struct stat st {};
  ASSERT_EQ(::stat((store_ + "/domains/com.example.drive/domain.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  // Checks only the group and other bits, which must all be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Only the root container is known to the manager.
  auto other = VisibleUrl(d, "a/f.bin");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->second);
  EXPECT_EQ(other->second->code, FileProvider::kNoSuchItem);

  // Gives the visible folder some content, so its removal has to be recursive.
  std::ofstream(*url->first + "/content") << "x";
  auto removed = Remove(d);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(*url->first));
  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_EQ(List()->domains.size(), 0u);
  // The manager call reads the record again, so it must not bring the temporary folder back for a
  // removed domain.
  EXPECT_EQ(Manager::ForDomain(d)->TemporaryDirectory(), std::nullopt);
  EXPECT_FALSE(FileProvider::RegisteredDomain("com.example.drive"));
  auto gone = VisibleUrl(d);
  ASSERT_TRUE(gone && gone->second);
  EXPECT_EQ(gone->second->domain, FileProvider::kErrorDomain);
  EXPECT_EQ(gone->second->code, FileProvider::kProviderNotFound);
  // Removing twice is an error and not a silent success, because the record is looked up first.
  auto again = Remove(d);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, FileProvider::kProviderNotFound);
}

TEST_F(DomainsTest, IdentifiersThatAreNoPlainNamesNeverBecomePaths) {
  // Covers the empty name, path steps, a leading dot, characters outside the allowed set and, with
  // 129 letters, a name one over the limit.
  for (const std::string& id :
       {std::string(), std::string("."), std::string(".."), std::string("../escape"), std::string("a/b"),
        std::string(".hidden"), std::string("with space"), std::string("line\nbreak"), std::string(129, 'a')}) {
    Domain d(id, "");
    auto e = Add(d);
    // The first assertion says that the call completed, the second that it completed with an
    // error.
    ASSERT_TRUE(e) << id;
    ASSERT_TRUE(*e) << id;
    EXPECT_EQ((*e)->code, FileProvider::kInvalidArgument) << id;
    EXPECT_EQ(Manager::ForDomain(d), nullptr) << id;
    EXPECT_FALSE(FileProvider::RegisteredDomain(id)) << id;
  }
  EXPECT_FALSE(Add(Domain(std::string(128, 'a'), "")).value());  // the longest plain name
  EXPECT_FALSE(fs::exists(temp_.Folder() + "/escape"));
  // Joined unchecked, "domains/../escape" would end up at this path.
  EXPECT_FALSE(fs::exists(store_ + "/escape"));
  // Only the domain with 128 letters was registered; the refused ones left no entry.
  EXPECT_EQ(List()->domains.size(), 1u);
}

TEST_F(DomainsTest, StoreEntriesThatAreNoDomainRecordsAreNotListed) {
  ASSERT_FALSE(Add(Domain("good", "")).value());
  // The folder names are all plain, so it is the content of each record that must disqualify the
  // entry.
  struct Entry {
    const char* folder;
    const char* record;
  } entries[] = {
      {"broken", "{\"identifier\": "},
      {"other", "{\"identifier\": \"good\"}"},  // names another domain
      {"array", "[]"},
      {"bad.name", "{\"identifier\": \"../x\"}"},
      {"deep", "{\"identifier\": \"deep\", \"displayName\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["},
  };
  for (const auto& e : entries) {
    fs::create_directories(store_ + "/domains/" + e.folder);
    std::ofstream(store_ + "/domains/" + e.folder + "/domain.json") << e.record;
  }
  // A folder alone is no registration; without domain.json there is no domain.
  fs::create_directories(store_ + "/domains/norecord");
  auto listing = List();
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->domains.size(), 1u);
  EXPECT_EQ(listing->domains[0].Identifier(), "good");
  // The direct lookup has to agree with the listing, as both go through the same record check.
  for (const auto& e : entries) EXPECT_FALSE(FileProvider::RegisteredDomain(e.folder)) << e.folder;
  EXPECT_FALSE(FileProvider::RegisteredDomain("norecord"));
  EXPECT_TRUE(FileProvider::RegisteredDomain("good"));
}

TEST_F(DomainsTest, EvictionsAndSignalsAreJournaledInOrderForRegisteredDomainsOnly) {
  Domain d("com.example.drive", "");
  // Made before the domain is added, and used unchanged once it is: the manager holds only the
  // identifier.
  auto m = Manager::ForDomain(d);
  auto unregistered = Journaled([&](auto done) { m->EvictItem("a", done); });
  ASSERT_TRUE(unregistered && *unregistered);
  EXPECT_EQ((*unregistered)->code, FileProvider::kProviderNotFound);

  ASSERT_FALSE(Add(d).value());
  EXPECT_FALSE(Journaled([&](auto done) { m->EvictItem("a/f.bin", done); }).value());
  // The quotes and the line break must be escaped, or the journal would no longer hold one object
  // per line.
  EXPECT_FALSE(Journaled([&](auto done) { m->EvictItem("b \"q\"\nx", done); }).value());
  EXPECT_FALSE(Journaled([&](auto done) {
                 m->SignalEnumerator(FileProvider::kWorkingSetContainerItemIdentifier, done);
               }).value());
  // Compares the whole file, so it also shows that the eviction refused before registration left
  // no line.
  EXPECT_EQ(Read(store_ + "/domains/com.example.drive/journal"),
            "{\"call\":\"evict\",\"item\":\"a/f.bin\"}\n"
            "{\"call\":\"evict\",\"item\":\"b \\\"q\\\"\\nx\"}\n"
            "{\"call\":\"signal\",\"container\":\"NSFileProviderWorkingSetContainerItemIdentifier\"}\n");
}

TEST_F(DomainsTest, TheFaultFileMakesCallsFailHangReportHiddenOrAnOlderPlatform) {
  Domain d("com.example.drive", "");
  ASSERT_FALSE(Add(d).value());
  EXPECT_EQ(FileProvider::OperatingSystemVersion().major, 14);

  Faults("fail add\n");
  auto failed = Add(d);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->domain, FileProvider::kFaultErrorDomain);
  EXPECT_EQ((*failed)->code, FileProvider::kFaultErrorCode);
  ASSERT_TRUE(List());  // other calls are not touched
  // An error-free listing shows that "fail add" is limited to the call it names.
  EXPECT_FALSE(List()->error);

  Faults("never-complete list  # only listing hangs\n");
  // An empty result means that the 300 ms passed without a completion. The text after '#' in the
  // directive must not count as call names.
  EXPECT_FALSE(List(300ms));
  // Completes although the listing before it was never answered: the completion thread is not held
  // up by an unanswered call.
  auto url = VisibleUrl(d);
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->second);

  Faults("never-complete\n");
  // Without a call name the directive covers every call, adding included.
  EXPECT_FALSE(Add(Domain("x", ""), 300ms));
  EXPECT_FALSE(fs::exists(store_ + "/domains/x"));  // a hung call does nothing either
  // The store itself is read as it stands.
  EXPECT_TRUE(FileProvider::RegisteredDomain("com.example.drive"));
  // The unknown directive is skipped, and the five-part version is refused without disturbing the
  // 12.6.1 read before it.
  Faults("hidden\nplatform-version 12.6.1\nunknown directive\nplatform-version 1.2.3.4.5\n");
  auto listing = List();
  ASSERT_TRUE(listing);
  ASSERT_FALSE(listing->domains.empty());
  EXPECT_TRUE(listing->domains[0].IsHidden());
  auto v = FileProvider::OperatingSystemVersion();
  EXPECT_EQ(v.major, 12);
  EXPECT_EQ(v.minor, 6);
  EXPECT_EQ(v.patch, 1);
  // 12 is below 13, so the minor number 6 does not help; the next line checks that an equal
  // version passes.
  EXPECT_FALSE(FileProvider::IsAtLeast(v, 13));
  EXPECT_TRUE(FileProvider::IsAtLeast({13, 0, 0}, 13));
}

TEST(FileProviderFaults, DirectivesAreReadLineByLineAndNonsenseIsIgnored) {
  // Mixes valid and invalid input: an unknown call name, a directive with a leading space, one
  // that is commented out, and two malformed versions.
  auto f = FileProvider::ParseFaults(
      "fail add remove bogus\n never-complete\n# hidden\nplatform-version 12.x\nplatform-version 13.\n");
  EXPECT_TRUE(f.Fails("add"));
  EXPECT_TRUE(f.Fails("remove"));
  // The unknown word was dropped while add and remove on the same line still count.
  EXPECT_FALSE(f.Fails("bogus"));
  EXPECT_FALSE(f.Fails("list"));
  // The bare directive was stored as "*", which matches signal although no line names it.
  EXPECT_TRUE(f.NeverCompletes("signal"));
  EXPECT_FALSE(f.hidden);
  EXPECT_FALSE(f.platform_version);
}

}  // namespace
