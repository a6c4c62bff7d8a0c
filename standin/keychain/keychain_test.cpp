/*
 * Checks where the root store's path comes from and how far a bundle is read, using freshly made
 * CA certificates in a temporary folder.
 */
#include "standin/keychain/keychain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testpeers/pki/pki.h"

namespace {

TEST(Keychain, StoresComeFromTheVariableOrTheSystemBundle) {
  setenv("SSL_CERT_FILE", "/some/bundle.pem", 1);
  EXPECT_EQ(Keychain::SystemRootStores(), std::vector<std::string>{"/some/bundle.pem"});
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(Keychain::SystemRootStores(), std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt"});
}

TEST(Keychain, CertificatesOfABundleInFileOrderUpToADamagedEntry) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/keychain-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const auto a = testpeers::pki::MakeCA("A", testpeers::pki::Key::Ec());
  const auto b = testpeers::pki::MakeCA("B", testpeers::pki::Key::Ec());
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // they are read.
  std::ofstream(folder + "/two.pem") << "comment line\n" << a.pem << b.pem;
  std::ofstream(folder + "/broken.pem") << a.pem << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
                                        << b.pem;
  EXPECT_EQ(Keychain::ReadCertificatesDer(folder + "/two.pem").size(), 2u);
  // One, not two: the intact certificate after the damaged entry is not reached.
  EXPECT_EQ(Keychain::ReadCertificatesDer(folder + "/broken.pem").size(), 1u);
  EXPECT_TRUE(Keychain::ReadCertificatesDer(folder + "/missing.pem").empty());
  std::filesystem::remove_all(folder);
}

}  // namespace
