/*
 * Exercises the domain lookup against a temporary store, and the host program as a child process.
 * Domains are registered through the manager itself, so the lookups read records in the manager's
 * own format. Some tests then alter the store's folders by hand, to show which of its parts make a
 * domain count as registered.
 */
#include "standin/fileprovider/host/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "standin/fileprovider/domains/domains.h"
#include "standin/fileprovider/domains/testing/temp_store.h"
#include "standin/fileprovider/host/options.h"
#include "standin/xpc/testing/peer_process.h"

namespace {

using namespace std::chrono_literals;

class Store : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty store_, paths such as
  // store_ + "/domains" would start at the root of the file system.
  void SetUp() override { ASSERT_FALSE(store_.empty()); }

  // Registers (or removes) the domain the way the helper does, through the manager.
  static bool Registered(const FileProvider::Domain& d, bool add = true) {
    // The callback shares ownership of the promise, so an answer that comes after the time limit
    // still finds it alive once this function has returned.
    auto p = std::make_shared<std::promise<FileProvider::MaybeError>>();
    auto f = p->get_future();
    auto done = [p](FileProvider::MaybeError e) { p->set_value(std::move(e)); };
    if (add)
      FileProvider::Manager::AddDomain(d, done);
    else
      FileProvider::Manager::RemoveDomain(d, done);
    // The readiness test must come first: get() would block without limit when no answer came. An
    // answer that carries an error counts as false too.
    return f.wait_for(5s) == std::future_status::ready && !f.get();
  }

  // Must stay above store_, which is initialised from it; members are built in the order of their
  // declaration.
  FileProviderTesting::TempStore temp_;
  const std::string store_ = temp_.Path();
};

TEST_F(Store, ARegisteredDomainIsFoundWithItsNameAndFolders) {
  const FileProvider::Domain d("com.example.drive", "Example Drive");
  ASSERT_TRUE(Registered(d));
  std::string error;
  auto found = FileProviderHost::FindRegisteredDomain("com.example.drive", error);
  ASSERT_TRUE(found) << error;
  EXPECT_EQ(found->identifier, "com.example.drive");
  EXPECT_EQ(found->display_name, "Example Drive");
  EXPECT_EQ(found->user_visible_directory, store_ + "/CloudStorage/com.example.drive");
  EXPECT_TRUE(std::filesystem::is_directory(found->user_visible_directory));
  const std::string tmp = store_ + "/domains/com.example.drive/tmp";
  EXPECT_EQ(FileProviderHost::StoreTemporaryDirectory("com.example.drive"), tmp);
  // Asked again at each call: made again when it went, none once the domain is removed.
  std::filesystem::remove(tmp);
  EXPECT_EQ(FileProviderHost::StoreTemporaryDirectory("com.example.drive"), tmp);
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
  ASSERT_TRUE(Registered(d, false));
  EXPECT_EQ(FileProviderHost::StoreTemporaryDirectory("com.example.drive"), std::nullopt);
  EXPECT_FALSE(FileProviderHost::FindRegisteredDomain("com.example.drive", error));
  EXPECT_EQ(FileProviderHost::StoreTemporaryDirectory("../com.example.drive"), std::nullopt);
}

TEST_F(Store, AnUnregisteredDomainOrAnIdentifierThatIsNoNameIsNotFound) {
  // Its record is copied below, so the "copy" folder holds a well-formed record that fails only
  // because it names "other".
  ASSERT_TRUE(Registered(FileProvider::Domain("other", "")));
  // A folder without its record is no domain, nor is a record of another identifier.
  std::filesystem::create_directories(store_ + "/domains/norecord/tmp");
  std::filesystem::create_directories(store_ + "/domains/copy");
  std::filesystem::copy_file(store_ + "/domains/other/domain.json", store_ + "/domains/copy/domain.json");
  struct Case {
    const char* identifier;
    const char* error;
  } cases[] = {
      {"com.example.drive", "the domain com.example.drive is not registered in "},
      {"norecord", "the domain norecord is not registered in "},
      {"copy", "the domain copy is not registered in "},
      {"../other", "the domain identifier is no plain identifier"},
      {"", "the domain identifier is no plain identifier"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(FileProviderHost::FindRegisteredDomain(c.identifier, error)) << c.identifier;
    // Compares the beginning only, since the first three messages go on with the store's folder,
    // which belongs to this run.
    EXPECT_EQ(error.find(c.error), 0u) << error;
  }
}

// The program as the system starts it: what ends it before it serves, with its status.
TEST_F(Store, TheProgramEndsWithAClearLineWhenItCannotServeTheDomain) {
  // The library path is bad in every case, so the statuses show the order of the checks: the
  // command line (2), then the store (3), then loading (1). Only the registered domain gets as far
  // as loading.
  ASSERT_TRUE(Registered(FileProvider::Domain("com.example.drive", "")));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;
  } cases[] = {
      {{"--extension", "/nonexistent/lib.so", "--domain", "com.example.missing"},
       FileProviderHost::kExitNoSuchDomain,
       "{\"error\":\"the domain com.example.missing is not registered in "},
      {{"--extension", "/nonexistent/lib.so", "--domain", "../com.example.drive"},
       FileProviderHost::kExitUsage,
       "fileprovider_host: the value of --domain is no plain identifier"},
      {{"--extension", "/nonexistent/lib.so", "--domain", "com.example.drive", "--user-visible-dir", "/v"},
       FileProviderHost::kExitUsage,
       "fileprovider_host: unknown option --user-visible-dir"},
      {{"--extension", "/nonexistent/lib.so", "--domain", "com.example.drive"},
       FileProviderHost::kExitLoadFailed,
       "{\"error\":\"unable to load the extension: "},
  };
  for (const auto& c : cases) {
    // The shell takes the argument after the script as $0, here the host program, and the case's
    // options as $@. With exec the host replaces the shell, so the status read below is its own,
    // and 2>&1 lets usage errors arrive on the same stream as the JSON lines.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", FILEPROVIDER_HOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    XpcTest::PeerProcess p(argv);
    const std::string line = p.ReadLine(5000);
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << c.line << "\n" << line;
    // An empty string means that no second line came: the reason is all the program prints.
    EXPECT_EQ(p.ReadLine(1000), "");
    EXPECT_EQ(p.Wait(5000), c.status) << c.line;
  }
}

}  // namespace
