/*
 * Checks three things: how an identity is read from a certificate's subject, how a certificate and
 * its key are loaded from PEM text, and what the dummy certificate storage gives out. The tests
 * generate certificates under one shared test CA and pass them to the code as in-memory files or
 * loaded objects. Failures are compared by their numeric error code through CodeOf. The
 * encrypted-key test differs: it runs the load in a forked child on a pseudo-terminal, while the
 * parent collects the terminal's output and the exit status under a deadline.
 */
#include "core/network/quarry/certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/network/quarry/client_info.h"
#include "core/network/quarry/dummy_certificate_storage.h"
#include "core/network/quarry/testing/certificates.h"
#include "core/network/quarry/testing/quarry_test_support.h"

namespace {

using QuarryTesting::CodeOf;
using QuarryTesting::MakeSubjectCert;
using QuarryTesting::MemoryText;
using QuarryTesting::U16;
using QuarryTesting::U8;
using testpeers::pki::Cert;
using testpeers::pki::Key;

// Made on first use and kept for the life of the process, so the certificates of these tests share
// one issuer and the returned reference stays valid.
const Cert& Ca() {
  static const Cert ca = testpeers::pki::MakeCA("Identity Test CA", Key::Ec());
  return ca;
}

// Writes the key as encrypted PEM in one of two forms: PKCS #8, or the traditional form that
// carries its encryption parameters in PEM headers. A loader meets them as different PEM types, so
// the caller tries both. The length 6 counts the pass phrase without its terminating zero.
std::string Encrypted(const Key& key, bool pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  static const char kPassword[] = "secret";
  if (pkcs8) {
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), kPassword, 6, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio, key.get(), EVP_aes_128_cbc(),
                                         reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword)), 6, nullptr,
                                         nullptr);
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied into pem before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// One subject and what must come of it. With a nonzero error the test returns before it looks at
// the identity fields, so those rows leave them empty.
struct IdentityCase {
  const char* what;
  QuarryTesting::Subject subject;
  unsigned int error;  // 0: the identity below
  const char* brand;
  const char* user;
  const char* subaccount;
  const char* email;
  bool admin;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, IsReadFromTheSubjectOfAGeneratedCertificate) {
  const IdentityCase& c = GetParam();
  // Generated and loaded outside CodeOf, so the expected code can come only from reading the
  // identity, not from loading the certificate.
  auto certificate = QuarryTesting::Load(MakeSubjectCert(Ca(), c.subject));
  if (c.error != 0) {
    EXPECT_EQ(CodeOf([&] { (void)Quarry::ExtractInfoFromCert(*certificate); }), c.error);
    return;
  }
  const Quarry::ClientInfo info = Quarry::ExtractInfoFromCert(*certificate);
  EXPECT_EQ(U8(info.brand.c_str()), c.brand);
  EXPECT_EQ(U8(info.user.c_str()), c.user);
  EXPECT_EQ(U8(info.subaccount.c_str()), c.subaccount);
  EXPECT_EQ(U8(info.email.c_str()), c.email);
  EXPECT_EQ(info.adminMode, c.admin);
}

// The rows follow the branches of ExtractInfoFromCert. "1234#bob::work" splits into brand, user
// and subaccount, but "12#bob" beside an unstructuredName stays whole as the user. Brands are
// tried at both ends of their range: 9999 passes, 0 and 10000 are refused. A plain "carol" is
// accepted and yields an empty identity.
INSTANTIATE_TEST_SUITE_P(
    Subjects, Identity,
    ::testing::Values(
        IdentityCase{"admin", {{"CN", "Web access client"}, {"unstructuredName", "team"}}, 0, "", "", "", "", true},
        IdentityCase{"brand user subaccount", {{"CN", "1234#bob::work"}}, 0, "1234", "bob", "work", "", false},
        IdentityCase{"brand and user", {{"CN", "1234#bob"}}, 0, "1234", "bob", "", "", false},
        IdentityCase{"highest brand, empty subaccount", {{"CN", "9999#u::"}}, 0, "9999", "u", "", "", false},
        IdentityCase{"user and unstructured name",
                     {{"O", "Org"}, {"CN", "carol"}, {"unstructuredName", "team"}},
                     0,
                     "",
                     "carol",
                     "team",
                     "",
                     false},
        IdentityCase{"unstructured name wins over a hash",
                     {{"CN", "12#bob"}, {"unstructuredName", "sub"}},
                     0,
                     "",
                     "12#bob",
                     "sub",
                     "",
                     false},
        IdentityCase{"plain common name", {{"CN", "carol"}}, 0, "", "", "", "", false},
        IdentityCase{"email address",
                     {{"CN", "7#dan"}, {"emailAddress", "dan@example.org"}},
                     0,
                     "7",
                     "dan",
                     "",
                     "dan@example.org",
                     false},
        IdentityCase{"letters for a brand", {{"CN", "abc#bob"}}, 0x4000E, "", "", "", "", false},
        IdentityCase{"brand 0", {{"CN", "0#bob"}}, 0x4000E, "", "", "", "", false},
        IdentityCase{"brand 10000", {{"CN", "10000#bob"}}, 0x4000E, "", "", "", "", false},
        IdentityCase{"empty brand", {{"CN", "#bob"}}, 0x4000E, "", "", "", "", false},
        IdentityCase{"no common name", {{"O", "Org"}, {"unstructuredName", "team"}}, 0x4000E, "", "", "", "", false}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name, so "brand 0"
      // becomes "brand_0". Two descriptions that differ only in punctuation would collide, and
      // duplicate names are rejected. The cast matters because isalnum is undefined for negative
      // char values.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(LoadCertificate, FindsTheKeyBeforeTheCertificateAndHandsBothToTheLibraryForm) {
  for (bool rsa : {false, true}) {
    const Cert cert = MakeSubjectCert(Ca(), {{"CN", "alice"}}, rsa ? Key::Rsa() : Key::Ec());
    // The key comes first here, the reverse of the order used in the encrypted-key test.
    auto file = MemoryText(cert.key.PrivatePkcs8Pem() + cert.pem);
    auto certificate = Quarry::LoadCertificate(*file);
    ASSERT_TRUE(certificate->HasPrivateKey());
    EXPECT_EQ(U8(certificate->GetSubject().c_str()), "/CN=alice");

    Quarry::CertAuth auth;
    auth.Load(*certificate);
    EXPECT_EQ(std::string(auth.certificateDer.begin(), auth.certificateDer.end()), testpeers::storage::Der(cert));
    // The key type in front of the blob must be 1 for the RSA key and 6 for the EC key.
    EXPECT_EQ(auth.KeyType(), rsa ? 1 : 6);
    // KeyDer and KeyDerSize skip the 4 type bytes, so what remains must equal the key's plain DER
    // exactly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(auth.KeyDer()), auth.KeyDerSize()),
              testpeers::storage::KeyDer(cert.key));
  }
}

TEST(LoadCertificate, RefusesFilesWithoutAMatchingPair) {
  const Cert cert = MakeSubjectCert(Ca(), {{"CN", "alice"}});
  // A freshly generated key: well formed, but not the one the certificate was issued for.
  const std::string otherKey = Key::Ec().PrivatePkcs8Pem();
  // In this table only the certificate without a key gives 0x303F0; the other rows give 0x303EB,
  // including the pair that does not match.
  struct Case {
    const char* what;
    std::string text;
    unsigned int code;
  } cases[] = {
      {"empty file", "", 0x303EB},
      {"key alone", cert.key.PrivatePkcs8Pem(), 0x303EB},
      {"certificate alone", cert.pem, 0x303F0},
      {"another certificate's key", cert.pem + otherKey, 0x303EB},
      {"garbage", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", 0x303EB},
  };
  for (const Case& c : cases) {
    auto file = MemoryText(c.text);
    EXPECT_EQ(CodeOf([&] { (void)Quarry::LoadCertificate(*file); }), c.code) << c.what;
  }
}

// Runs the load in a child whose controlling terminal is a pseudo-terminal, where a prompt for
// the pass phrase would wait for an answer: the load must end on its own, without a prompt.
TEST(LoadCertificate, AnEncryptedKeyFailsWithoutAskingTheTerminal) {
  const Cert cert = MakeSubjectCert(Ca(), {{"CN", "alice"}});
  for (bool pkcs8 : {true, false}) {
    const std::string text = cert.pem + Encrypted(cert.key, pkcs8);
    int master = -1;
    // The child gets the new pseudo-terminal as its controlling terminal and standard streams. The
    // parent keeps the master side, where a prompt would show up.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = MemoryText(text);
      // The verdict travels as the exit status, 0 for the expected code and 1 for another. _exit
      // skips the exit handlers and stdio buffers the child inherited from the test process.
      _exit(CodeOf([&] { (void)Quarry::LoadCertificate(*file); }) == 0x303F0 ? 0 : 1);
    }
    std::string shown;
    std::optional<int> status;
    // Bounds the wait, so a load that blocks on a prompt fails the test instead of hanging the
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!status && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      // Waits at most 50 ms, so the child's state is looked at regularly even when the terminal
      // stays silent. Once the child has closed its side, read may fail; the check of n then
      // leaves shown as it is.
      if (poll(&p, 1, 50) > 0) {
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<size_t>(n));
      }
      int s = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs, and status stays empty for
      // another round.
      if (waitpid(child, &s, WNOHANG) == child) status = s;
    }
    // A child still waiting is killed and then reaped, so it leaves no process behind. This and
    // the close below come before ASSERT_TRUE, which leaves the test at once when it fails.
    if (!status) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    close(master);
    ASSERT_TRUE(status.has_value()) << "the load waited for a pass phrase; the terminal showed: " << shown;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (pkcs8 ? "PKCS #8" : "traditional");
    // The right error code is not enough: OpenSSL's default prompt contains these words, and none
    // of it may have reached the terminal.
    EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
  }
}

TEST(DummyCertificateStorage, GivesItsEndpointAndCopiesAndNeverRenews) {
  const Cert cert = MakeSubjectCert(Ca(), {{"CN", "alice"}});
  auto storage = Quarry::MakeDummyCertificateStorage("storage.example", 44445, QuarryTesting::Load(cert));
  // The answers must be the same whether or not a refresh is asked for.
  for (bool refresh : {false, true}) {
    EXPECT_EQ(storage->GetDrnEndpoint(refresh)->address, "storage.example:44445");
    const Quarry::VrexAuthenticationSettings checks = storage->GetVrexAuthenticationSettings(refresh);
    EXPECT_FALSE(checks.enabled);
    EXPECT_TRUE(checks.trustedCaFiles.empty() && checks.systemCaBuffers.empty() && checks.crlFiles.empty());
  }
  const Quarry::EdgeSettings edge = storage->GetEdgeSettings();
  EXPECT_TRUE(edge.host.empty());
  EXPECT_EQ(edge.maxConnections, 0u);

  // Get passes ownership to the caller, hence the unique_ptrs. Two calls must give separate
  // objects with equal DER bytes, so that deleting one leaves the other usable.
  std::unique_ptr<Network::CertificateObject> first(storage->Get()), second(storage->Get());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  std::vector<unsigned char> a, b;
  first->GetCertificate(a, Network::DER);
  second->GetCertificate(b, Network::DER);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(second->HasPrivateKey());

  // The refusal must not depend on the reason. The delete frees the result if Renew should return
  // one instead of throwing.
  for (auto reason :
       {Quarry::Client::CertificateStorage::RenewOther, Quarry::Client::CertificateStorage::RenewRevoked,
        Quarry::Client::CertificateStorage::RenewUnknownCa, Quarry::Client::CertificateStorage::RenewRequested})
    EXPECT_EQ(CodeOf([&] { delete storage->Renew(reason); }), 0x4000Eu) << reason;
}

}  // namespace
