// The connectivity test and storage browsing against the storage server's peer, with client
// certificates issued by the registration server's peer for an account signed in through the
// account service's peer, as a run of the tool gets them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nuv_tool/tool/nuv_storage_commands.h"
#include "nuv_tool/tool/testing/tool_fixture.h"
#include "testpeers/loopback/loopback.h"
#include "testpeers/registration_server/registration_server.h"
#include "testpeers/storage_server/storage_server.h"

namespace NuvTesting {
namespace {

// Handed both to the registration peer and to the redirect, so the two sides agree on it.
constexpr const char* kClientId = "U3RvcmFnZUlk";

// Runs a registration peer and a storage peer side by side and signs the tool in, but fetches
// neither list nor certificate. Each test thus decides whether the commands fetch them or they are
// there beforehand.
class StoragePeer : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // The port is picked before either server exists because each needs something of the other:
    // the registration peer announces the storage's address, and the storage needs the
    // registration peer's CA. Fixing the port first breaks that circle.
    storagePort_ = testpeers::loopback::FreePort();
    ASSERT_NE(storagePort_, 0);
    testpeers::registration_server::Options registration;
    registration.certPem = Certificates().Good().certPem;
    registration.keyPem = Certificates().Good().keyPem;
    registration.clientId = kClientId;
    registration.datacenterAddress = StorageAddress();
    registration_ = std::make_unique<testpeers::registration_server::RegistrationServer>(registration);
    // The storage is given the CA of the registration peer, so client certificates issued there
    // are accepted. The untrusted-certificate case below replaces exactly this.
    StartStorage(registration_->StorageCaPem(), storagePort_);
    RedirectToRegistration(registration_->Port(), kClientId);
    SignIn();
  }

  void TearDown() override {
    // Adds the private key lines of the certificates cached for data centers 7 and 8 to secrets_.
    // This has to happen before the base class's TearDown, while the session still names the
    // files. An id without a certificate gives null and is skipped.
    for (const CertificateResult* cached : {Cached(7), Cached(8)}) {
      if (cached == nullptr) continue;
      const auto key = KeyLines(ReadFile(N(cached->certificatePath)));
      secrets_.insert(secrets_.end(), key.begin(), key.end());
    }
    ToolFixture::TearDown();
  }

  std::unique_ptr<testpeers::storage::StorageServer> MakeStorage(const std::string& caPem, int port) {
    testpeers::storage::Options options;
    // The directory is named after the port, so a second server on the same port serves the same
    // files as the first.
    options.root = temp_ / ("storage-" + std::to_string(port));
    options.caPem = caPem;
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    options.port = port;
    return std::make_unique<testpeers::storage::StorageServer>(options);
  }
  // The new server is built before the assignment destroys the old one. A caller that restarts on
  // the same port must therefore reset storage_ first, or both would want the port at once.
  void StartStorage(const std::string& caPem, int port) { storage_ = MakeStorage(caPem, port); }

  std::string StorageAddress() const { return "localhost:" + std::to_string(storagePort_); }

  // Null without a session or without a certificate for the id. Otherwise it points into the
  // session and is good only as long as the session keeps that entry.
  const CertificateResult* Cached(std::uint64_t id) const {
    return session_ && session_->HasCertificate(id) ? &session_->GetCertificate(id) : nullptr;
  }

  // The output since the mark.
  std::string OutSince(size_t mark) const { return console_.Out().substr(mark); }

  int storagePort_ = 0;
  std::unique_ptr<testpeers::registration_server::RegistrationServer> registration_;
  std::unique_ptr<testpeers::storage::StorageServer> storage_;
};

// The connection time shows in milliseconds; the number after the key.
std::uint64_t ShownConnectionTime(const std::string& out) {
  // Returns 0 when the key is missing, which fails any test that expects a minimum. For
  // "Connection Time:    95 ms" the search finds the 9, and strtoull stops at the blank, giving
  // 95.
  const size_t at = out.find("Connection Time:");
  if (at == std::string::npos) return 0;
  return std::strtoull(out.c_str() + out.find_first_of("0123456789", at), nullptr, 10);
}

// The listing that proves the storage answers is part of the measured time: a storage that
// takes 80 ms per reply cannot be reached in less.
TEST_F(StoragePeer, TestConnShowsTheTimeOfOneAuthenticatedListing) {
  // Set before the command runs, so the listing it times is delayed too.
  storage_->SetLatency(std::chrono::milliseconds(80));
  TestConnCommand testconn(*session_, *ops_);
  // The session has no list and no certificate yet, so the command has to fetch both; the first
  // two lines expected below show that it did.
  testconn.Execute({"7"});
  const std::string out = console_.Out();
  for (const char* line :
       {"[*] Datacenter list not loaded, fetching automatically...",
        "[*] Certificate not cached, fetching automatically...", "[*] Testing connectivity to Frankfurt...",
        "[*] Testing storage connectivity...", "[+] Storage connectivity test passed!", "[+] Storage is accessible"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  const std::uint64_t ms = ShownConnectionTime(out);
  EXPECT_GE(ms, 80u) << out;
  // The blanks are part of what is checked: 16 characters and 4 blanks here, 17 and 3 in the next
  // line, put both values in the same column.
  EXPECT_NE(out.find("Connection Time:    " + std::to_string(ms) + " ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Storage Endpoint:   " + StorageAddress() + "\n"), std::string::npos) << out;
  // Exactly one listing, so the test neither skips the round trip nor walks on into the boxes.
  EXPECT_EQ(storage_->Stats("list").count, 1u);
  ASSERT_EQ(storage_->Accounts().size(), 1u);
  EXPECT_EQ(storage_->Accounts().front(), kUser);
  EXPECT_TRUE(console_.Err().empty()) << console_.Err();

  // The run is ended before its logs are read, here and in the other tests that look at them.
  EndRun();
  const std::string events = Log("nuv_event_");
  // The milliseconds read from the console must come back in both log lines, so the figure shown
  // and the figures logged are one measurement.
  for (const std::string& line : {std::string("REPL: Testing connectivity to DC 7 (Frankfurt)"),
                                  std::string("Testing storage connectivity for: Frankfurt"),
                                  "Storage connectivity test successful! Connection time: " + std::to_string(ms) + "ms",
                                  "REPL: Connectivity test successful - latency: " + std::to_string(ms) + "ms"}) {
    EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
  }
  const std::string detail = Log("nuv_detail_");
  // Lines whose value differs from run to run, such as the certificate's path, are matched only up
  // to that value.
  for (const std::string& line :
       {std::string("Loading certificate from: /tmp/nuv_certs_"), std::string("Certificate loaded successfully"),
        std::string("Client info extracted - Subaccount: "), "Using DRN address: " + StorageAddress(),
        std::string("Quarry client created successfully"),
        std::string("Opening home directory (tests TCP + SSL + Auth)...")}) {
    EXPECT_NE(detail.find(line), std::string::npos) << line << "\n" << detail;
  }
}

enum class Fault { Stopped, ListingRefused, ClientCertificateUntrusted };

struct FaultCase {
  // Becomes the test's name through the generator below, so it must be unique and hold only
  // letters, digits and underscores.
  const char* what;
  Fault fault;
};

class StorageFault : public StoragePeer, public ::testing::WithParamInterface<FaultCase> {};

// A storage that is gone, answers the listing with an error or refuses the client's
// certificate fails the test; it does not pass in 0 ms.
TEST_P(StorageFault, FailsTheConnectivityTest) {
  // List and certificate are fetched while everything still works, so the failure that follows can
  // only come from the storage.
  ops_->CommandListDataCenters();
  ops_->CommandGetCertificate(7);
  switch (GetParam().fault) {
    case Fault::Stopped:
      storage_->Stop();
      break;
    case Fault::ListingRefused: {
      testpeers::storage::Rule refuse;
      refuse.fail = 13;
      storage_->Script("list", refuse);
      break;
    }
    case Fault::ClientCertificateUntrusted:
      // The old server has to go first to free the port. The new one has the same address but
      // knows only a foreign CA, so the certificate fetched above is no longer accepted.
      storage_.reset();
      StartStorage(testpeers::pki::MakeCA("Somebody Else's Storage CA").pem, storagePort_);
      break;
  }
  // Taken after the fetching, so the checks for absent success lines cover only the connectivity
  // test itself.
  const size_t mark = console_.Out().size();
  const Thrown thrown = Catch([&] { ops_->CommandTestConnectivity(7); });
  // All three faults share one code; the text carries the difference, and the console must repeat
  // that same text after its prefix.
  EXPECT_EQ(thrown.code, 20u);
  EXPECT_FALSE(thrown.text.empty());
  const std::string out = OutSince(mark);
  EXPECT_EQ(out.find("passed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Storage is accessible"), std::string::npos) << out;
  EXPECT_NE(console_.Err().find("Connectivity test failed: " + thrown.text), std::string::npos) << console_.Err();
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("Storage connectivity test failed: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StorageFault,
    ::testing::Values(FaultCase{"stopped", Fault::Stopped}, FaultCase{"listing_refused", Fault::ListingRefused},
                      FaultCase{"client_certificate_untrusted", Fault::ClientCertificateUntrusted}),
    [](const auto& info) { return std::string(info.param.what); });

// The test reports the file layer's error; nothing reaches the storage.
TEST_F(StoragePeer, RemovedCertificateFileFailsWithTheFileError) {
  ops_->CommandListDataCenters();
  ops_->CommandGetCertificate(7);
  const std::string path = N(session_->GetCertificate(7).certificatePath);
  // The key lines are collected before the file is removed, since TearDown can no longer read them
  // from it.
  const auto key = KeyLines(ReadFile(path));
  secrets_.insert(secrets_.end(), key.begin(), key.end());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const Thrown thrown = Catch([&] { ops_->CommandTestConnectivity(7); });
  EXPECT_EQ(thrown.code, 20u);
  EXPECT_FALSE(thrown.text.empty());
  EXPECT_NE(console_.Err().find("Connectivity test failed: " + thrown.text), std::string::npos) << console_.Err();
  // Loading the certificate comes before the client is made, so no account ever showed up at the
  // storage.
  EXPECT_TRUE(storage_->Accounts().empty());
}

// Signed in, a certificate, then the data center in the list; browse has no code of its own
// for a data center that left the list.
TEST_F(StoragePeer, OperationsCheckInOrder) {
  // A second session, not signed in and empty, is filled step by step, so that each check in turn
  // becomes the one that fails.
  NuvSession::Session fresh;
  NuvOperations ops(fresh, options_);
  EXPECT_EQ(Catch([&] { ops.CommandTestConnectivity(7); }).code, 1u);
  EXPECT_EQ(Catch([&] { ops.CommandBrowseStorage(7); }).code, 1u);
  // With the account copied over, the sign-in check passes and the missing certificate is next,
  // with the same code and text for both commands.
  fresh.SetAccount(session_->GetAccount(), session_->GetAccountInfo());
  for (const Thrown& none :
       {Catch([&] { ops.CommandTestConnectivity(7); }), Catch([&] { ops.CommandBrowseStorage(7); })}) {
    EXPECT_EQ(none.code, 60u);
    EXPECT_EQ(none.text, "No certificate for this datacenter. Use 'getcert <dc_id>' first.");
  }
  ops_->CommandListDataCenters();
  ops_->CommandGetCertificate(7);
  // Builds a certificate that outlived its list: the one for 7 is added, but the list holds only
  // the last data center, which is not 7. Both commands now get past the certificate check and
  // fail in the search.
  fresh.AddCertificate(7, session_->GetCertificate(7));
  fresh.SetDataCenters({session_->GetDataCenters().back()});
  const Thrown testconn = Catch([&] { ops.CommandTestConnectivity(7); });
  // The same text under two codes, because each command passes its own code for a data center that
  // is not found.
  EXPECT_EQ(testconn.code, 40u);
  EXPECT_EQ(testconn.text, "Datacenter not found");
  const Thrown browse = Catch([&] { ops.CommandBrowseStorage(7); });
  EXPECT_EQ(browse.code, 60u);
  EXPECT_EQ(browse.text, "Datacenter not found");
  EXPECT_TRUE(storage_->Accounts().empty());
}

TEST_F(StoragePeer, CommandsCheckTheirArgumentsBeforeFetching) {
  NuvSession::Session fresh;
  NuvOperations ops(fresh, options_);
  TestConnCommand signedOut(fresh, ops);
  // A valid argument on a session without a sign-in shows that the sign-in is asked for before
  // anything is fetched.
  const Thrown notSignedIn = Catch([&] { signedOut.Execute({"7"}); });
  EXPECT_EQ(notSignedIn.code, 1u);
  EXPECT_EQ(notSignedIn.text, "Not authenticated. Use 'login <username>' first.");
  EXPECT_EQ(Catch([&] { BrowseCommand(fresh, ops).Execute({"7"}); }).code, 1u);

  TestConnCommand testconn(*session_, *ops_);
  BrowseCommand browse(*session_, *ops_);
  struct Case {
    ReplUi::Repl::ICommand* command;
    std::vector<std::string> args;
    unsigned code;
    std::string text;
  };
  // Both commands refuse the same input, but an unknown name gives them different codes and texts,
  // so each has its own row.
  const Case cases[] = {
      {&testconn, {}, 60, "Usage: testconn <dc_id|dc_name>"},
      {&browse, {}, 60, "Usage: browse <dc_id|dc_name>"},
      {&testconn, {"Sydney"}, 40, "Datacenter not found: 'Sydney'. Use 'dclist' to see available datacenters."},
      {&browse, {"Sydney"}, 60, "Datacenter not found: Sydney"},
  };
  for (const Case& c : cases) {
    const Thrown thrown = Catch([&] { c.command->Execute(c.args); });
    EXPECT_EQ(thrown.code, c.code) << c.text;
    EXPECT_EQ(thrown.text, c.text);
  }
  // Only the missing argument came before the list; the unknown names fetched it, once.
  EXPECT_TRUE(session_->HasDataCenters());
  // No certificate was requested for arguments that led nowhere.
  EXPECT_TRUE(registration_->Requests().empty());

  // A name fragment, any case, finds the data center.
  testconn.Execute({"FRANK"});
  // The certificate was not there before, so the command found the id from the fragment and then
  // fetched the certificate for it.
  EXPECT_TRUE(session_->HasCertificate(7));
  EXPECT_NE(console_.Out().find("Storage is accessible"), std::string::npos);

  EndRun();
  const std::string events = Log("nuv_event_");
  for (const char* line :
       {"Command 'testconn' failed: Not authenticated", "Command 'browse' failed: Not authenticated",
        "Command 'testconn' failed: Missing required argument", "Command 'browse' failed: Missing required argument",
        "Command 'testconn' failed: Datacenter not found: 'Sydney'"}) {
    EXPECT_NE(events.find(line), std::string::npos) << line;
  }
  // The two commands differ in logging as well: an unknown name is logged for testconn, as checked
  // above, but not for browse.
  EXPECT_EQ(events.find("Command 'browse' failed: Datacenter not found"), std::string::npos);
}

// Seconds since 1970 as the storage keeps a file's modification time.
void SetModified(const std::string& path, time_t seconds) {
  // The first entry is the access time, the second the modification time. Zero nanoseconds make
  // the file's time a whole second, so the listing's text can be predicted.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::uint64_t OnDisk(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // st_blocks counts units of 512 bytes whatever the file system's own block size is; 8 blocks are
  // 4096 bytes.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

class BrowsePeer : public StoragePeer {
 protected:
  // The C library need not look at TZ again by itself for localtime_r, so tzset must follow the
  // change or the listing could still use the old zone.
  void SetUp() override {
    StoragePeer::SetUp();
    // Times in the listing are local; this run's zone is UTC.
    zone_ = std::make_unique<tessel::testing::ScopedEnv>("TZ", "UTC");
    ::tzset();
  }
  // The zone stays in force until the base class is done. It is then released, and tzset is called
  // last so that later tests do not inherit UTC.
  void TearDown() override {
    StoragePeer::TearDown();
    zone_.reset();
    ::tzset();
  }

  // A path inside the signed-in account's directory on the storage's disk. Tests place files there
  // directly, without going through the server.
  std::string Local(const std::string& path) const { return storage_->AccountDir(kUser) + "/" + path; }
  void Put(const std::string& path, size_t size, time_t modified) {
    std::filesystem::create_directories(std::filesystem::path(Local(path)).parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Setting the time has to come afterwards, since a later write would replace it.
    std::ofstream(Local(path), std::ios::binary) << std::string(size, 'x');
    SetModified(Local(path), modified);
  }

  std::unique_ptr<tessel::testing::ScopedEnv> zone_;
};

// Two levels: every entry of the top directory is a box, the entries of a box are leaves with
// their sizes and times, a folder inside a box is one leaf more, and a top-level file is a box
// that cannot be listed.
TEST_F(BrowsePeer, DrawsTheBoxesAndTheirEntries) {
  Put("Laptop-1/backup.hbk", 1536, 1709634030);      // 2024-03-05 10:20:30
  Put("Laptop-1/index.dat", 2097152, 1709720400);    // 2024-03-06 10:20:00
  Put("Laptop-1/parts/chunk-0", 5000, 1700000000);   // not listed
  // Must follow the creation of chunk-0, because adding a file to a folder changes the folder's
  // own modification time.
  SetModified(Local("Laptop-1/parts"), 1600000000);  // 2020-09-13 12:26:40
  std::filesystem::create_directories(Local("Phone"));
  Put("stray.bin", 10, 1600000000);
  // Counts the folder itself but not the chunk inside it, as the listing does. On-disk sizes
  // depend on the file system, so they are measured rather than written down.
  const std::string laptopOnDisk = NuvOperations::FormatBytes(
      OnDisk(Local("Laptop-1/backup.hbk")) + OnDisk(Local("Laptop-1/index.dat")) + OnDisk(Local("Laptop-1/parts")));

  BrowseCommand browse(*session_, *ops_);
  const size_t mark = console_.Out().size();
  browse.Execute({"Frankfurt"});
  const std::string out = OutSince(mark);
  struct stat parts {};
  ASSERT_EQ(::lstat(Local("Laptop-1/parts").c_str(), &parts), 0);
  // A folder's own size also differs between file systems. With 4096 bytes the sum is 2102784,
  // shown as "2.01 MB".
  const std::uint64_t laptopSize = 1536 + 2097152 + static_cast<std::uint64_t>(parts.st_size);
  // Phone has no entries and so no latest time, while the latest of Laptop-1 is that of index.dat,
  // the newest of its three. The last entry on each level is drawn with a backslash.
  const std::string tree =
      "Storage Root (Frankfurt)\n"
      "+-- Laptop-1/  [Files: 3, Total: " +
      NuvOperations::FormatBytes(laptopSize) + ", On-disk: " + laptopOnDisk +
      ", Latest: 2024-03-06 10:20:00]\n"
      "|   +-- backup.hbk  [Size: 1.50 KB, On-disk: " +
      NuvOperations::FormatBytes(OnDisk(Local("Laptop-1/backup.hbk"))) +
      ", Modified: 2024-03-05 10:20:30]\n"
      "|   +-- index.dat  [Size: 2.00 MB, On-disk: " +
      NuvOperations::FormatBytes(OnDisk(Local("Laptop-1/index.dat"))) +
      ", Modified: 2024-03-06 10:20:00]\n"
      "|   \\-- parts  [Size: " +
      NuvOperations::FormatBytes(static_cast<std::uint64_t>(parts.st_size)) +
      ", On-disk: " + NuvOperations::FormatBytes(OnDisk(Local("Laptop-1/parts"))) +
      ", Modified: 2020-09-13 12:26:40]\n"
      "+-- Phone/  [Files: 0, Total: 0 B, On-disk: 0 B]\n"
      "\\-- stray.bin/  [ERROR: Cannot enumerate]\n";
  EXPECT_NE(out.find(tree), std::string::npos) << out;
  // The three boxes include stray.bin, which could not be listed; the three files are all entries
  // of Laptop-1, the folder among them.
  EXPECT_NE(out.find("Summary:\n  Boxes (directories): 3\n  Total files: 3\n  Total size: " +
                     NuvOperations::FormatBytes(laptopSize) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("chunk-0"), std::string::npos) << out;
  EXPECT_NE(out.find("[*] Browsing storage: Frankfurt\n"), std::string::npos) << out;

  EndRun();
  const std::string events = Log("nuv_event_");
  for (const std::string& line :
       {std::string("Browsing storage for datacenter ID: 7"), std::string("Successfully opened home directory"),
        std::string("Enumerating storage content..."), std::string("Warning: Failed to enumerate box: stray.bin"),
        "Browse completed - Boxes: 3, Files: 3, Size: " + std::to_string(laptopSize)}) {
    EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
  }
  const std::string detail = Log("nuv_detail_");
  // The session was given no time-out here, so 30 seconds is its default.
  EXPECT_NE(detail.find("Opening storage with timeout: 30s"), std::string::npos);
  EXPECT_NE(detail.find("Creating Quarry client for " + StorageAddress() + " with MaxConnections=1, timeouts=30s"),
            std::string::npos)
      << detail;
}

TEST_F(BrowsePeer, EmptyStorageSaysSo) {
  // The account's directory exists but holds nothing, so the listing succeeds and ends at once.
  std::filesystem::create_directories(storage_->AccountDir(kUser));
  BrowseCommand browse(*session_, *ops_);
  const size_t mark = console_.Out().size();
  browse.Execute({"7"});
  const std::string out = OutSince(mark);
  // The root is still drawn, without branches, and the message takes the place of the summary.
  EXPECT_NE(out.find("\nStorage Root (Frankfurt)\n\n[*] Storage is empty - no backups found in this datacenter\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Summary:"), std::string::npos) << out;
}

// The connectivity test waits as long as the tool's own defaults allow; browsing waits only
// as long as the session's time-out.
TEST_F(BrowsePeer, SessionTimeoutBoundsBrowsingButNotTheConnectivityTest) {
  std::filesystem::create_directories(Local("Laptop-1"));
  ops_->CommandListDataCenters();
  ops_->CommandGetCertificate(7);
  // One second is less than the 1500 ms the storage will take, so whatever follows the session's
  // time-out must give up. Both are set after the fetching, which is not what is measured here.
  session_->SetTimeoutSeconds(1);
  storage_->SetLatency(std::chrono::milliseconds(1500));
  ops_->CommandTestConnectivity(7);
  EXPECT_GE(ShownConnectionTime(console_.Out()), 1500u);

  const auto started = std::chrono::steady_clock::now();
  const Thrown thrown = Catch([&] { ops_->CommandBrowseStorage(7); });
  // Less than the latency of 1500 ms, so the browse cannot have waited for the reply; it gave up
  // at about one second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1450));
  EXPECT_EQ(thrown.code, 20u);
  // Finding the text at position 0 makes this a check of the beginning only; the storage layer's
  // reason follows it.
  EXPECT_EQ(thrown.text.rfind("Failed to get storage directory iterator: ", 0), 0u) << thrown.text;
  EndRun();
  const std::string events = Log("nuv_event_");
  EXPECT_NE(events.find("Failed to create directory iterator, error: "), std::string::npos);
  EXPECT_NE(events.find("Failed to browse storage: "), std::string::npos);
}

TEST_F(BrowsePeer, StoppedStorageFailsTheBrowse) {
  ops_->CommandListDataCenters();
  ops_->CommandGetCertificate(7);
  // Stopped only after the certificate is cached, so the browse gets through its own checks and
  // fails at the listing.
  storage_->Stop();
  const Thrown thrown = Catch([&] { ops_->CommandBrowseStorage(7); });
  EXPECT_EQ(thrown.code, 20u);
  EXPECT_EQ(thrown.text.rfind("Failed to get storage directory iterator: ", 0), 0u) << thrown.text;
  // The failure comes before the tree is begun, so not even its root is printed.
  EXPECT_EQ(console_.Out().find("Storage Root"), std::string::npos);
}

// The storage hands out a listing in pages of at most 1000 entries. Once the first page is in,
// every further listing fails: the boxes of that page cannot be listed, and the next page of
// the top directory never comes.
TEST_F(BrowsePeer, TopListingCutShortFailsTheBrowse) {
  // One more than a page holds. The names run from box-10000 to box-11000, all of one length, so
  // their order by name is also their order by number and box-11000 is left for the second page.
  for (int i = 0; i < 1001; ++i) std::filesystem::create_directories(Local("box-" + std::to_string(10000 + i)));
  ops_->CommandListDataCenters();
  ops_->CommandGetCertificate(7);
  // Lets the helper thread stop waiting if the browse ends without any listing; otherwise the join
  // below would never return.
  std::atomic<bool> done{false};
  std::thread refuser([&] {
    while (!done && storage_->Stats("list").count < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Reached once the storage has counted its first listing, so the first page gets through and
    // the rule meets the ones after it.
    testpeers::storage::Rule refuse;
    refuse.fail = 5;
    storage_->Script("list", refuse);
  });
  const Thrown thrown = Catch([&] { ops_->CommandBrowseStorage(7); });
  done = true;
  refuser.join();
  EXPECT_EQ(thrown.code, 20u);
  EXPECT_EQ(thrown.text.rfind("Storage listing ended early: ", 0), 0u) << thrown.text;
  const std::string out = console_.Out();
  // The part that did arrive is still printed, with its boxes marked as unreadable, before the
  // command fails.
  EXPECT_NE(out.find("/  [ERROR: Cannot enumerate]\n"), std::string::npos);
  // The only box on the second page must be absent, which shows that the listing really was cut
  // off between the pages.
  EXPECT_EQ(out.find("box-11000/"), std::string::npos);
  EXPECT_EQ(out.find("Summary:"), std::string::npos);
  EndRun();
  const std::string events = Log("nuv_event_");
  EXPECT_NE(events.find("Failed to browse storage: "), std::string::npos);
  EXPECT_EQ(events.find("Browse completed"), std::string::npos);
}

TEST(FormatBytes, PicksTheUnitAndKeepsTwoDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The pairs around each limit show that the unit is chosen from the exact count: 1048575 is
  // still KB although it rounds to 1024.00, and one byte more is MB. The last two rows show that
  // TB has no upper limit, up to the largest 64-bit value.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627775ull, "1024.00 GB"},
      {1099511627776ull, "1.00 TB"},
      {5ull << 50, "5120.00 TB"},
      {~0ull, "16777216.00 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(NuvOperations::FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace NuvTesting
