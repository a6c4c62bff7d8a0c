// Client certificates through the account service's redirect and the registration server's
// peer: where the file is written, how it is replaced and wiped, and the failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nuv_tool/session/testing/file_probe.h"
#include "nuv_tool/tool/nuv_commands.h"
#include "nuv_tool/tool/testing/tool_fixture.h"
#include "testpeers/registration_server/registration_server.h"

namespace NuvTesting {
namespace {

using NuvSessionTesting::Exists;
using NuvSessionTesting::ReadFd;

// The same value goes into the peer's options and into the redirect, so the clientIdOk flag of a
// recorded request can tell whether the tool passed it on.
constexpr const char* kClientId = "Q2xpZW50SWQ";

// Uses lstat, so the type and mode checks judge the path itself and not the target of a symbolic
// link. If the call fails, the expectation is recorded and the zeroed struct comes back, which
// fails the type checks too.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Brings each test to the point where a certificate request can succeed, so that a test only has
// to choose an id; 7 is Frankfurt.
class CertificatePeer : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    testpeers::registration_server::Options options;
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    options.clientId = kClientId;
    registration_ = std::make_unique<testpeers::registration_server::RegistrationServer>(options);
    // The port is known only once the peer is built, the redirect must stand before a certificate
    // is asked for, and without the final listing the request would stop with code 60.
    RedirectToRegistration(registration_->Port(), kClientId);
    SignIn();
    ops_->CommandListDataCenters();
  }

  // Tests that look at the disk after EndRun() copy this path or the folder into a local
  // beforehand, so those checks need nothing from the operations object.
  std::string CertificatePath() const { return ops_->CertificateFolder() + "/nuv_cert_Frankfurt.pem"; }

  std::unique_ptr<testpeers::registration_server::RegistrationServer> registration_;
};

TEST_F(CertificatePeer, CertificateIsAnOwnerOnlyFileInAPrivateFolderAndIsCached) {
  ops_->CommandGetCertificate(7);
  ASSERT_TRUE(session_->HasCertificate(7));
  const CertificateResult& cached = session_->GetCertificate(7);
  EXPECT_TRUE(cached.success);
  EXPECT_EQ(N(cached.certificatePath), CertificatePath());
  EXPECT_EQ(N(cached.storageAddress), "storage.example.test:44445");
  EXPECT_EQ(cached.accountDetails.QuotaBytes, 100ll << 20);
  EXPECT_EQ(cached.accountDetails.FileCount, 7);

  const std::string folder = ops_->CertificateFolder();
  EXPECT_EQ(folder.rfind("/tmp/nuv_certs_", 0), 0u) << folder;
  const struct stat dir = Stat(folder);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 also says
  // that none of these is set.
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_uid, ::getuid());
  const struct stat file = Stat(CertificatePath());
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  const std::string pem = ReadFile(CertificatePath());
  EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  const std::vector<std::string> key = KeyLines(pem);
  ASSERT_FALSE(key.empty());
  secrets_.insert(secrets_.end(), key.begin(), key.end());

  const std::string out = console_.Out();
  for (const char* line :
       {"Retrieving certificate for Frankfurt...", "Connecting to Registration Server: https://dc1",
        "Creating storage certificate...", "Certificate retrieved successfully", "Certificate acquired",
        "Storage Address", "storage.example.test:44445", "Certificate Path"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The first recorded request is the certificate request itself, since signing in and listing in
  // SetUp send nothing to this peer.
  EXPECT_EQ(registration_->Requests().front().method, "CreateAccountCertificate");
  EXPECT_TRUE(registration_->Requests().front().clientIdOk);

  // The end of the run leaves neither the file nor the folder behind.
  const std::string path = CertificatePath();
  EndRun();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(folder));
  EXPECT_NE(Log("nuv_event_").find("Registration Server: localhost:" + std::to_string(registration_->Port())),
            std::string::npos);
}

// A second request writes the same file anew; the key it replaces is zero-filled, not just
// unlinked, and the path is listed twice for wiping.
TEST_F(CertificatePeer, ReplacedCertificateIsZeroFilled) {
  ops_->CommandGetCertificate(7);
  const std::string first = ReadFile(CertificatePath());
  // An open descriptor keeps the old file's data readable after its name is unlinked or given to
  // another file, so its contents can be inspected after the replacement.
  const int witness = ::open(CertificatePath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);
  ops_->CommandGetCertificate(7);
  // Comparing with zeros of the first file's full length also catches a wipe that truncates the
  // file or stops halfway.
  EXPECT_EQ(ReadFd(witness), std::string(first.size(), '\0'));
  ::close(witness);
  const std::string second = ReadFile(CertificatePath());
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(session_->WipeList().size(), 2u);
  EXPECT_FALSE(Exists(CertificatePath() + ".previous"));
  for (const std::string& pem : {first, second}) {
    const auto key = KeyLines(pem);
    secrets_.insert(secrets_.end(), key.begin(), key.end());
  }
}

// Logging out wipes the files at once; what the operations layer removes later is gone already.
TEST_F(CertificatePeer, LogoutWipesAndTheEndOfTheRunFindsNothingLeft) {
  ops_->CommandGetCertificate(7);
  const int witness = ::open(CertificatePath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);
  // Taken while the key is still there, to know how many zeros to expect. ReadFd() is called twice
  // on one descriptor, so the test relies on it reading from the start each time.
  const size_t size = ReadFd(witness).size();
  session_->ClearSession();
  EXPECT_EQ(ReadFd(witness), std::string(size, '\0'));
  ::close(witness);
  EXPECT_FALSE(Exists(CertificatePath()));
  const std::string folder = ops_->CertificateFolder();
  EndRun();
  EXPECT_FALSE(Exists(folder));
  // The session has already removed the file, so the later deletion by the operations layer fails
  // and logs this line, yet the folder is still removed.
  EXPECT_NE(Log("nuv_event_").find("Failed to delete certificate: " + folder + "/nuv_cert_Frankfurt.pem"),
            std::string::npos);
}

// An unreachable registration server: the error is printed twice and thrown as code 140;
// nothing is cached and the earlier certificate file stays as it was.
TEST_F(CertificatePeer, UnreachableRegistrationServerFailsAndKeepsTheEarlierFile) {
  ops_->CommandGetCertificate(7);
  const std::string earlier = ReadFile(CertificatePath());
  const auto key = KeyLines(earlier);
  secrets_.insert(secrets_.end(), key.begin(), key.end());
  registration_->Stop();
  const std::string errBefore = console_.Err();
  const Thrown thrown = Catch([&] { ops_->CommandGetCertificate(8); });
  // Code 140 rather than 40 shows that id 8 is in the loaded list and that the failure came after
  // that check.
  EXPECT_EQ(thrown.code, 140u);
  EXPECT_FALSE(thrown.text.empty());
  EXPECT_FALSE(session_->HasCertificate(8));
  const std::string err = console_.Err().substr(errBefore.size());
  EXPECT_NE(err.find("Certificate retrieval failed: " + thrown.text), std::string::npos) << err;

  (void)Catch([&] { ops_->CommandGetCertificate(7); });
  // The failed renewal of 7 leaves the contents as they were, and the cached entry still points to
  // them.
  EXPECT_EQ(ReadFile(CertificatePath()), earlier);
  EXPECT_EQ(N(session_->GetCertificate(7).certificatePath), CertificatePath());
  EXPECT_FALSE(Exists(CertificatePath() + ".previous"));
  EndRun();
  EXPECT_NE(Log("nuv_event_").find("Certificate retrieval failed: "), std::string::npos);
}

TEST_F(CertificatePeer, ChecksComeInOrder) {
  EXPECT_EQ(Catch([&] { ops_->CommandGetCertificate(99); }).code, 40u);
  EXPECT_EQ(Catch([&] { ops_->CommandGetCertificate(99); }).text,
            "Datacenter not found. Use 'dclist' to see available datacenters.");
  NuvSession::Session fresh;
  NuvOperations ops(fresh, options_);
  EXPECT_EQ(Catch([&] { ops.CommandGetCertificate(7); }).code, 1u);
  // Borrowing the account gets the fresh session past the sign-in check while its list is still
  // empty, which isolates the second check.
  fresh.SetAccount(session_->GetAccount(), session_->GetAccountInfo());
  const Thrown none = Catch([&] { ops.CommandGetCertificate(7); });
  EXPECT_EQ(none.code, 60u);
  EXPECT_EQ(none.text, "No datacenters loaded. Use 'dclist' first.");
  EXPECT_TRUE(registration_->Requests().empty());
}

// Through the commands: a name fragment picks the data center, status counts the certificate,
// logout takes the file away.
TEST_F(CertificatePeer, CommandsFromCertificateToLogout) {
  GetCertCommand getcert(*session_, *ops_);
  // "frank" is no number, so it is looked up in the names, where the lower-cased "Frankfurt" holds
  // it and gives id 7.
  getcert.Execute({"frank"});
  EXPECT_TRUE(session_->HasCertificate(7));
  const std::string path = CertificatePath();
  const auto key = KeyLines(ReadFile(path));
  secrets_.insert(secrets_.end(), key.begin(), key.end());
  StatusCommand status(*session_);
  const size_t before = console_.Out().size();
  status.Execute({});
  const std::string shown = console_.Out().substr(before);
  EXPECT_NE(shown.find("Certificates Cached"), std::string::npos) << shown;
  // The digit is searched from the label onwards, so a 1 printed earlier cannot satisfy the check.
  EXPECT_NE(shown.find("1", shown.find("Certificates Cached")), std::string::npos) << shown;
  LogoutCommand logout(*session_);
  logout.Execute({});
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(session_->IsAuthenticated());
}

// In these cases ASCII letters, digits, '-' and '_' stay and each other byte becomes one '_'. The
// two UTF-8 bytes of the u-umlaut give two, and "../" gives three after the prefix's own, so the
// name adds no path component.
TEST(CertificatePath, NameIsMadeSafeByteByByte) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"Frankfurt", "/d/nuv_cert_Frankfurt.pem"},
      {"a-b_C9", "/d/nuv_cert_a-b_C9.pem"},
      {"New York/2", "/d/nuv_cert_New_York_2.pem"},
      {"Z\xc3\xbcrich", "/d/nuv_cert_Z__rich.pem"},
      {"../x", "/d/nuv_cert____x.pem"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(N(NuvOperations::GenerateTempCertificatePath(U("/d"), U(c.name))), c.file) << c.name;
  }
}

}  // namespace
}  // namespace NuvTesting
