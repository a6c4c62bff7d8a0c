// The tool's storage clients against the storage server's peer: the address with its port, the
// session's time-outs, and the failures of the certificate file.
#include "nuv_tool/storage/storage_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/common/testing/temp_folder.h"
#include "core/network/quarry/dir.h"
#include "core/network/quarry/testing/certificates.h"
#include "testpeers/pki/pki.h"

namespace {

using QuarryTesting::CodeOf;

Common::String U(const std::string& text) { return Common::ToString(text); }

// The cases pin the lenient side of the parser: text after the digits is dropped, port 0 is
// accepted because only the upper bound is checked, and an empty address yields an empty host with
// the default port instead of an exception.
TEST(StorageAddress, SplitsAtTheFirstColonAndReadsTheLeadingDigits) {
  struct Case {
    const char* address;
    const char* host;
    unsigned port;
  };
  const Case cases[] = {
      {"storage.example.test", "storage.example.test", 44445},
      {"storage.example.test:8443", "storage.example.test", 8443},
      {"host:8443:9", "host", 8443},
      {"host:443abc", "host", 443},
      {"host:0", "host", 0},
      {"host:65535", "host", 65535},
      {"", "", 44445},
  };
  for (const Case& c : cases) {
    const NuvStorage::StorageEndpoint endpoint = NuvStorage::SplitStorageAddress(U(c.address));
    EXPECT_EQ(endpoint.host, c.host) << c.address;
    EXPECT_EQ(endpoint.port, c.port) << c.address;
  }
  EXPECT_EQ(NuvStorage::SplitStorageAddress(U("h")).Address(), "h:44445");
}

// After the colon stands nothing, a letter, a space or a sign. The parser looks only at that first
// character and skips neither blanks nor signs, so "host: 80" and "host:+80" fail although they
// contain a number.
TEST(StorageAddress, PortWithoutDigitsOrBeyondRangeIsRefused) {
  for (const char* address : {"host:", "host:abc", "host: 80", "host:-1", "host:+80"}) {
    EXPECT_THROW((void)NuvStorage::SplitStorageAddress(U(address)), std::invalid_argument) << address;
  }
  // Read as a number it would wrap into port 1, somewhere else entirely.
  for (const char* address : {"host:65536", "host:65537", "host:99999999999999999999"}) {
    // 65537 modulo 65536 is 1. The twenty-digit number is larger than 64 bits can hold, but the
    // loop throws at its fifth digit, when the value is 99999.
    EXPECT_THROW((void)NuvStorage::SplitStorageAddress(U(address)), std::out_of_range) << address;
  }
}

TEST(StorageSettings, DefaultsAreAnHourAndHalfAnHourWithoutProxy) {
  const Quarry::Settings settings = NuvStorage::DefaultStorageSettings();
  EXPECT_EQ(settings.timeouts.readWriteTimeoutMs, 3600000u);
  EXPECT_EQ(settings.timeouts.openCloseTimeoutMs, 1800000u);
  EXPECT_TRUE(settings.proxy.host.empty());
  EXPECT_EQ(settings.proxy.port, 80);
  EXPECT_TRUE(settings.proxy.user.empty());
  EXPECT_TRUE(settings.proxy.password.empty());
}

// Gives each test a running storage server, a client certificate file and a session with a
// time-out of its own. SetUp points SSL_CERT_FILE at the server's CA before a client is made, and
// TearDown puts the variable back, since the environment is shared by the whole test process.
class StorageClient : public ::testing::Test {
 protected:
  void SetUp() override {
    testpeers::pki::WriteFile(caFile_, storage_.ca.pem);
    const char* old = getenv("SSL_CERT_FILE");
    // Copied into a string because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (old != nullptr) oldRoots_ = old;
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    testpeers::pki::WriteFile(certificateFile_, QuarryTesting::CertificateFile(storage_.client));
    // Ten seconds differs from both defaults, so the client test can tell the session's values
    // from those of DefaultStorageSettings.
    session_.SetTimeoutSeconds(10);
  }
  void TearDown() override {
    // An empty string stands for a variable that was not set.
    if (oldRoots_.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", oldRoots_.c_str(), 1);
    }
  }

  // Opens and lists the top directory: the round trip that needs the right port.
  static bool Lists(Quarry::Client& client) {
    std::unique_ptr<Quarry::File::Dir> home(client.OpenHome());
    if (!home) return false;
    std::unique_ptr<i_dir::iterator> listing(home->GetIterator());
    // The listing itself is enough; an empty directory counts as success too.
    return listing != nullptr;
  }

  // Must stay ahead of the two paths: members are initialised in the order of declaration, and
  // both paths are built from this folder.
  CommonTesting::TempFolder temp_;
  std::string caFile_ = temp_ / "ca.pem";
  std::string certificateFile_ = temp_ / "nuv_cert_Frankfurt.pem";
  std::string oldRoots_;
  QuarryTesting::NamedStorage storage_{{"localhost"}, {"127.0.0.1"}};
  NuvSession::Session session_;
};

// The storage listens on a port of its own, not the default one: the client must be given it.
TEST_F(StorageClient, ReachesTheStorageOnTheAddressPortWithTheSessionTimeouts) {
  const std::string address = "localhost:" + std::to_string(storage_.server->Port());
  const std::shared_ptr<Quarry::Client> client =
      NuvStorage::CreateStorageClient(U(certificateFile_), U(address), 1, session_);
  ASSERT_TRUE(client);
  const Quarry::Settings settings = client->GetSettings();
  // The session's 10 seconds in milliseconds, for both time-outs.
  EXPECT_EQ(settings.timeouts.readWriteTimeoutMs, 10000u);
  EXPECT_EQ(settings.timeouts.openCloseTimeoutMs, 10000u);
  EXPECT_TRUE(settings.proxy.host.empty());
  EXPECT_TRUE(Lists(*client));
  ASSERT_EQ(storage_.server->Accounts().size(), 1u);
  EXPECT_EQ(storage_.server->Accounts().front(), "alice");
}

TEST_F(StorageClient, CertificateFileFailuresAreThrown) {
  // The address is valid for the first two calls, so only the certificate file can make them fail.
  const std::string address = "localhost:" + std::to_string(storage_.server->Port());
  // The file layer's own error for a file that is not there.
  EXPECT_NE(CodeOf([&] { (void)NuvStorage::CreateStorageClient(U(temp_ / "gone.pem"), U(address), 1, session_); }), 0u);
  testpeers::pki::WriteFile(temp_ / "empty.pem", "");
  // This file exists and opens, so the failure comes from reading the certificate, after the open
  // has succeeded.
  EXPECT_EQ(CodeOf([&] { (void)NuvStorage::CreateStorageClient(U(temp_ / "empty.pem"), U(address), 1, session_); }),
            0x303EBu);
  // Needs the good certificate file: the address is split only after the certificate has loaded,
  // so a bad file would fail first and hide the port error.
  EXPECT_THROW((void)NuvStorage::CreateStorageClient(U(certificateFile_), U("localhost:x"), 1, session_),
               std::invalid_argument);
  // All three calls threw before a client was made, so the server has recorded no account.
  EXPECT_TRUE(storage_.server->Accounts().empty());
}

}  // namespace
