// The session's state and its wiping of certificate files, with the log lines it writes.
#include "nuv_tool/session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/common/testing/logging_double.h"
#include "core/common/testing/temp_folder.h"
#include "nuv_tool/session/testing/file_probe.h"
#include "tessel_client/testing/agent_fixture.h"
#include "testpeers/agent/fake_agent.h"

namespace NuvSession {
namespace {

using NuvSessionTesting::Exists;
using NuvSessionTesting::ReadFd;

bool Logged(const std::string& channel, int level, const std::string& message) {
  for (const auto& call : LoggingDouble::Calls()) {
    if (call.channel == channel && call.level == level && call.message == message) return true;
  }
  return false;
}

int CountLogged(const std::string& message) {
  int n = 0;
  for (const auto& call : LoggingDouble::Calls()) n += call.message == message ? 1 : 0;
  return n;
}

CertificateResult Result(const std::string& path) {
  CertificateResult result;
  result.success = true;
  result.certificatePath = Common::ToString(path);
  return result;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { LoggingDouble::Reset(); }
  CommonTesting::TempFolder temp_;
};

TEST_F(SessionTest, StartsWithThirtySecondTimeoutsAndSetsBothTogether) {
  Session session;
  EXPECT_EQ(session.GetReadWriteTimeoutMs(), 30000u);
  EXPECT_EQ(session.GetOpenCloseTimeoutMs(), 30000u);
  EXPECT_TRUE(Logged("nuv-event", 2, "Session created with timeout: 30s"));
  session.SetTimeoutSeconds(120);
  EXPECT_EQ(session.GetReadWriteTimeoutMs(), 120000u);
  EXPECT_EQ(session.GetOpenCloseTimeoutMs(), 120000u);
  EXPECT_TRUE(Logged("nuv-event", 2, "Session: Timeout set to 120 seconds"));
  EXPECT_FALSE(session.IsAuthenticated());
  EXPECT_FALSE(session.HasDataCenters());
}

TEST_F(SessionTest, MissingCertificateThrowsCode42NamingTheId) {
  Session session;
  try {
    (void)session.GetCertificate(7);
    FAIL() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 42u);
    EXPECT_EQ(Common::ToStdString(error.Text()), "Certificate not found for datacenter ID: 7");
  }
}

TEST_F(SessionTest, SignInDataCentersAndCertificatesAndClearingKeepsTheTimeouts) {
  Session session;
  session.SetTimeoutSeconds(5);
  AccountControl::AccountInfo info;
  info.Subscription.Name = Common::ToString("Cloud 500");
  session.SetAccount(AccountControl::CreateHandler(AccountControl::HandlerArguments()), info);
  EXPECT_TRUE(session.IsAuthenticated());
  EXPECT_TRUE(Logged("nuv-event", 2, "Session: Account set - Cloud 500"));
  DataCenterInfo dc;
  dc.id = 7;
  session.SetDataCenters({dc, dc});
  EXPECT_TRUE(Logged("nuv-event", 2, "Session: 2 datacenter(s) loaded"));
  const std::string path = temp_ / "cert.pem";
  std::ofstream(path) << "KEY";
  session.AddCertificate(7, Result(path));
  EXPECT_TRUE(session.HasCertificate(7));

  session.ClearSession();
  EXPECT_TRUE(Logged("nuv-event", 2, "Clearing session state"));
  EXPECT_FALSE(session.IsAuthenticated());
  EXPECT_FALSE(session.HasDataCenters());
  EXPECT_FALSE(session.HasCertificate(7));
  EXPECT_TRUE(session.WipeList().empty());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(session.GetAccountInfo().Subscription.Name, Common::String());
  EXPECT_EQ(session.GetReadWriteTimeoutMs(), 5000u);

  LoggingDouble::Reset();
  session.ClearSession();  // never mind that nobody is signed in
  EXPECT_TRUE(Logged("nuv-event", 2, "Clearing session state"));
}

// The key's bytes are overwritten in the file itself before it goes, as a second handle on it
// shows; the same path listed twice is handled twice.
TEST_F(SessionTest, WipingZeroFillsTheFileThenRemovesIt) {
  const std::string path = temp_ / "nuv_cert_A.pem";
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nsecret\n";
  std::ofstream(path) << secret;
  const int witness = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);
  {
    Session session;
    CertificateResult first = Result(path);
    first.storageAddress = Common::ToString("one");
    CertificateResult second = Result(path);
    second.storageAddress = Common::ToString("two");
    session.AddCertificate(3, first);
    session.AddCertificate(3, second);
    EXPECT_EQ(session.GetCertificate(3).storageAddress, Common::ToString("two"));
    ASSERT_EQ(session.WipeList().size(), 2u);
    session.CleanupCertificates();
    EXPECT_TRUE(session.WipeList().empty());
  }
  EXPECT_EQ(ReadFd(witness), std::string(secret.size(), '\0'));
  ::close(witness);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Logged("nuv-event", 2, "Cleaning up 2 certificate file(s)"));
  EXPECT_EQ(CountLogged("Deleted certificate: " + path), 2);
}

// What stands at a listed path in place of the file is removed, never written through or
// waited on.
TEST_F(SessionTest, WipingNeverWritesThroughALinkNorOpensAFifo) {
  const std::string target = temp_ / "elsewhere";
  std::ofstream(target) << "precious";
  const std::string link = temp_ / "link.pem";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = temp_ / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    Session session;
    session.AddCertificate(1, Result(link));
    session.AddCertificate(2, Result(fifo));
    session.AddCertificate(3, Result(temp_ / "missing.pem"));
  }  // the destructor wipes
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(fifo));
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "precious");
  EXPECT_EQ(CountLogged("Deleted certificate: " + temp_ / "missing.pem"), 1);
  EXPECT_TRUE(Logged("nuv-event", 2, "Session destroyed"));
}

TEST_F(SessionTest, AgentClientIsMadeOnceAndDroppedByClearing) {
  testpeers::agent::FakeAgent agent;
  tessel::testing::ScopedEnv home("TESSEL_HOME", agent.DataDir().c_str());
  tessel::testing::ScopedEnv user("HOME", temp_.Path().c_str());
  Session session;
  const auto first = session.GetTesselClient();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(session.GetTesselClient(), first);
  EXPECT_EQ(CountLogged("Initializing Tessel client (first use)"), 1);
  EXPECT_TRUE(Logged("nuv-detail", 2, "Tessel client initialized and cached"));
  session.ClearSession();
  (void)session.GetTesselClient();
  EXPECT_EQ(CountLogged("Initializing Tessel client (first use)"), 2);
}

}  // namespace
}  // namespace NuvSession
