/*
 * Runs DomainManagement against a File Provider store and user defaults in a temporary folder,
 * which environment variables point to. A "faults" file in the store makes chosen platform calls
 * fail or never complete, hides the domain or sets the platform version. The tests then compare
 * the returned errors with the log lines, the files in the store and the pauses asked for.
 * Time-outs really elapse, so the bounds are short, while pauses are recorded and not slept.
 */
#include "mac_helper_tool/tool/domain_management.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/testing/logging_double.h"
#include "core/common/testing/temp_folder.h"
#include "mac_helper_tool/protocol/helper_errors.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Harbrix::DomainManagement;

constexpr const char* kIdentifier = "com.example.drive";

// A domain manager over a store and defaults of the test's own, with a short bound and pauses
// that are only counted.
class DomainManagementTest : public ::testing::Test {
 protected:
  // The variables are set before the object is made, so its domain and defaults are constructed
  // with them in place. The log is reset last, which drops the line the constructor writes.
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    store_ = dir_ / "store";
    ::setenv(FileProvider::kStoreVariable, store_.c_str(), 1);
    ::setenv(UserDefaults::kFolderVariable, (dir_ / "defaults").c_str(), 1);
    domains_ = Make(200ms);
    LoggingDouble::Reset();
  }
  void TearDown() override {
    ::unsetenv(FileProvider::kStoreVariable);
    ::unsetenv(UserDefaults::kFolderVariable);
  }
  // Objects made here share pauses_ through `this`, so a test that counts pauses for several calls
  // has to clear it in between. They must not outlive the fixture.
  std::unique_ptr<DomainManagement> Make(std::chrono::milliseconds bound) {
    DomainManagement::Settings s;
    s.bundle_identifier = kIdentifier;
    s.bound = bound;
    s.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); };
    return std::make_unique<DomainManagement>(std::move(s));
  }
  // Opening the stream truncates the file, so each call replaces the faults set before. The folder
  // is created first because a test may set faults before anything has been written to the store.
  void Faults(const std::string& text) const {
    fs::create_directories(store_);
    std::ofstream(store_ + "/faults") << text;
  }
  std::string MountFolder() const { return store_ + "/CloudStorage/" + kIdentifier; }
  bool Registered() const { return fs::exists(store_ + "/domains/" + kIdentifier + "/domain.json"); }
  std::optional<std::string> StoredMountPoint() const {
    return UserDefaults::Defaults(kIdentifier).StringForKey(Harbrix::kMountPointKey);
  }
  // Counts messages that contain the text, whatever their level; each comparison adds 0 or 1.
  static int Lines(const std::string& part) {
    int n = 0;
    for (const auto& c : LoggingDouble::Calls()) n += c.message.find(part) != std::string::npos;
    return n;
  }
  // Matches the exact length, which keeps the 500 ms pauses of the inner loops apart from the 1000
  // ms ones between whole attempts.
  int PausesOf(long ms) const { return static_cast<int>(std::count(pauses_.begin(), pauses_.end(), ms)); }
  static std::string Describe(const Harbrix::MaybeError& e) { return e ? Harbrix::ErrorDescription(*e) : "none"; }

  CommonTesting::TempFolder dir_;
  std::string store_;
  std::vector<long> pauses_;
  std::unique_ptr<DomainManagement> domains_;
};

// Follows one mount through its life: the path in the reply, the folder on disk and the stored
// mount point must agree, and the removal must clear them.
TEST_F(DomainManagementTest, ASuccessfulAddRepliesTheMountPathAndKeepsItAsMountPoint) {
  auto r = domains_->AddDomainByUid();
  ASSERT_FALSE(r.error) << Describe(r.error);
  EXPECT_EQ(r.path, MountFolder());
  EXPECT_TRUE(fs::is_directory(r.path));
  EXPECT_EQ(StoredMountPoint(), r.path);
  EXPECT_EQ(Lines("Domain added at " + r.path), 1);
  // The extension was probed through the working set, and trash syncing is off.
  std::ifstream journal(store_ + "/domains/" + kIdentifier + "/journal");
  std::string line;
  ASSERT_TRUE(std::getline(journal, line));
  EXPECT_EQ(line, "{\"call\":\"signal\",\"container\":\"NSFileProviderWorkingSetContainerItemIdentifier\"}");
  std::ifstream record(store_ + "/domains/" + kIdentifier + "/domain.json");
  std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"supportsSyncingTrash\" : false"), std::string::npos) << text;

  // Removal consumes the mount point and takes the folder away.
  domains_->RemoveDomainByUid();
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(fs::exists(r.path));
  EXPECT_EQ(StoredMountPoint(), std::nullopt);
  EXPECT_EQ(Lines("Domain removed"), 1);
}

// Adding, the path and the signal succeed here, so each attempt gets as far as the listing and
// fails there. That gives three "not operational" lines but two retry lines and two 1000 ms
// pauses, as the first attempt has none before it.
TEST_F(DomainManagementTest, AHiddenDomainFailsThreeAttemptsAndIsRemovedAgain) {
  Faults("hidden\n");
  auto r = domains_->AddDomainByUid();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->AsText(), "NSPOSIXErrorDomain");
  EXPECT_EQ(r.error->ErrorCode(), 89);
  EXPECT_EQ(Describe(r.error), Harbrix::kDomainNotOperational);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(Lines("Domain not operational (hidden or invalidated by system)"), 3);
  EXPECT_EQ(Lines("Retrying domain addition (attempt 2/3)"), 1);
  EXPECT_EQ(Lines("Retrying domain addition (attempt 3/3)"), 1);
  EXPECT_EQ(Lines("Failed to add domain after 3 attempts"), 1);
  EXPECT_EQ(PausesOf(1000), 2);
  EXPECT_FALSE(Registered());
  EXPECT_EQ(StoredMountPoint(), std::nullopt);
}

// The pause counts show which loop ran: one attempt without retries pauses once, 60 failed
// attempts pause 60 times, and the working set update has no loop and pauses never.
TEST_F(DomainManagementTest, CallsThatNeverCompleteOrFailEndInTheirErrorAfterTheirAttempts) {
  struct Case {
    const char* faults;
    std::function<Harbrix::MaybeError(DomainManagement&)> call;
    std::string error;
    int half_second_pauses;
  } cases[] = {
      {"never-complete visible-url",
       [](DomainManagement& d) {
         // Starts with a value to show that the call overwrites it with nothing when no path came.
         std::optional<std::string> path = "untouched";
         auto e = d.GetUserVisiblePath(path, false);
         EXPECT_EQ(path, std::nullopt);
         return e;
       },
       "error 60 in NSPOSIXErrorDomain", 1},
      {"fail visible-url",
       [](DomainManagement& d) {
         std::optional<std::string> path;
         return d.GetUserVisiblePath(path, true);
       },
       "Injected failure of visible-url", 60},
      {"never-complete add", [](DomainManagement& d) { return d.AddDomain(); }, "error 60 in NSPOSIXErrorDomain", 60},
      {"fail add", [](DomainManagement& d) { return d.AddDomain(); }, "Injected failure of add", 60},
      {"never-complete signal", [](DomainManagement& d) { return d.UpdateWorkingSetByUid({"a"}); },
       "error 60 in NSPOSIXErrorDomain", 0},
  };
  // A bound of 20 ms keeps the case of an add that never completes short: 60 attempts wait about
  // 1.2 s, where 200 ms would make it 12 s.
  auto quick = Make(20ms);
  for (const auto& c : cases) {
    Faults(c.faults);
    // Cleared for each case, since the counts below are for one call and not a running total.
    pauses_.clear();
    EXPECT_EQ(Describe(c.call(*quick)), c.error) << c.faults;
    EXPECT_EQ(PausesOf(500), c.half_second_pauses) << c.faults;
  }
}

// The listing is the last check of an attempt. Its time-out must come back as error 60 and not be
// replaced by error 89, although both write the same log line.
TEST_F(DomainManagementTest, AListingThatTimesOutFailsTheAddWithTheTimeOut) {
  Faults("never-complete list\n");
  auto r = domains_->AddDomainByUid();
  EXPECT_EQ(Describe(r.error), "error 60 in NSPOSIXErrorDomain");
  EXPECT_EQ(Lines("Domain not operational (hidden or invalidated by system)"), 3);
}

TEST_F(DomainManagementTest, BeforeMacOS13NothingIsDoneAndTheAddSaysThePlatformIsTooOld) {
  // Registered while the platform is still new enough, so that the removal below has something it
  // could wrongly take away.
  ASSERT_FALSE(domains_->AddDomain());
  Faults("platform-version 12.6\n");
  EXPECT_FALSE(DomainManagement::PlatformSupported());
  EXPECT_EQ(Describe(domains_->AddDomain()), "error 3328 in NSCocoaErrorDomain");
  EXPECT_EQ(Describe(domains_->AddDomainByUid().error), "error 3328 in NSCocoaErrorDomain");
  std::optional<std::string> path = "untouched";
  EXPECT_EQ(Describe(domains_->GetUserVisiblePath(path, true)), "error 3328 in NSCocoaErrorDomain");
  // Unlike a failed query on a supported platform, the version check returns before the path is
  // written.
  EXPECT_EQ(path, "untouched");
  EXPECT_EQ(Describe(domains_->SignalEnumeratorWithEvictionOfIdentifiers({})), "error 3328 in NSCocoaErrorDomain");
  domains_->RemoveDomain();
  EXPECT_TRUE(Registered());
  // The first add succeeded at once and the later calls returned at the version check, so no loop
  // got as far as a pause.
  EXPECT_TRUE(pauses_.empty());
  // The lowest version that counts as supported: 12.6 is refused and 13.0 accepted.
  Faults("platform-version 13.0\n");
  EXPECT_TRUE(DomainManagement::PlatformSupported());
}

// Both identifiers must be tried although the first eviction fails, and the result stays "none"
// because the signal succeeds. With "fail signal" the error comes through even for an empty set.
TEST_F(DomainManagementTest, FailedEvictionsAreLoggedPerItemAndOnlyTheSignalIsReported) {
  ASSERT_FALSE(domains_->AddDomain());
  Faults("fail evict\n");
  EXPECT_EQ(Describe(domains_->UpdateWorkingSetByUid({"a/one", "b/two"})), "none");
  EXPECT_EQ(Lines("Unable to evict item with identifier a/one: Injected failure of evict"), 1);
  EXPECT_EQ(Lines("Unable to evict item with identifier b/two: Injected failure of evict"), 1);
  EXPECT_EQ(Lines("Working set updated"), 1);
  Faults("fail signal\n");
  EXPECT_EQ(Describe(domains_->UpdateWorkingSetByUid({})), "Injected failure of signal");
  EXPECT_EQ(Lines("Unable to update working set: Injected failure of signal"), 1);
}

// In both cases the stored point is gone and the domain unregistered afterwards. With the folder
// present the domain is added and then removed again; without it the cleanup returns before
// listing the domains.
TEST_F(DomainManagementTest, AStaleMountPointIsCleanedByAddingTheDomainForTheRemoval) {
  struct Case {
    bool folder_exists;
    const char* line;
  } cases[] = {
      {true, "Domain not registered, adding temporarily for cleanup"},
      {false, "Stale mount point does not exist at "},
  };
  for (const auto& c : cases) {
    LoggingDouble::Reset();
    const std::string stale = dir_ / "stale";
    // The folder is made anew or left out for each case, so the second does not see the one from
    // the first.
    fs::remove_all(stale);
    if (c.folder_exists) fs::create_directories(stale);
    ASSERT_TRUE(UserDefaults::Defaults(kIdentifier).SetString(Harbrix::kMountPointKey, stale));
    domains_->RemoveDomainByUid();
    EXPECT_EQ(Lines(c.line), 1) << c.line;
    EXPECT_EQ(StoredMountPoint(), std::nullopt);
    EXPECT_FALSE(Registered());
  }
  // With the domain registered it is not added again, and without a stored point nothing is looked for.
  ASSERT_FALSE(domains_->AddDomain());
  fs::create_directories(dir_ / "stale");
  ASSERT_TRUE(UserDefaults::Defaults(kIdentifier).SetString(Harbrix::kMountPointKey, dir_ / "stale"));
  LoggingDouble::Reset();
  domains_->RemoveDomainByUid();
  EXPECT_EQ(Lines("Domain already exists"), 1);
  EXPECT_EQ(Lines("adding temporarily"), 0);
  // The removal before this one consumed the stored point, so the cleanup now ends at its first
  // check.
  domains_->RemoveDomainByUid();
  EXPECT_EQ(Lines("No stale mount point found"), 1);
}

// The path query succeeds without a pause, so the 60 pauses all come from waiting for a folder
// that stays. They stand for 30 s that the test does not sleep.
TEST_F(DomainManagementTest, ARemovalThatFailsWaitsForTheMountFolderAndThenGivesUp) {
  ASSERT_FALSE(domains_->AddDomain());
  Faults("fail remove\n");
  domains_->RemoveDomain();
  EXPECT_EQ(Lines("User visible path: " + MountFolder()), 1);
  EXPECT_EQ(Lines("Unable to remove domain. Error: Injected failure of remove"), 1);
  EXPECT_EQ(PausesOf(500), 60);
  EXPECT_TRUE(Registered());
}

}  // namespace
