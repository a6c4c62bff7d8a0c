// The registration client against the registration server's peer over verified TLS, with the
// test CA trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/common/testing/logging_double.h"
#include "core/common/testing/temp_folder.h"
#include "registration/reg_server_errors.h"
#include "registration/reg_server_handler_impl.h"
#include "testpeers/account_service/test_certificates.h"
#include "testpeers/registration_server/registration_server.h"
#include "xml_rpc/value/value.h"

namespace Quarry {
namespace {

namespace peer = testpeers::registration_server;
using Clock = std::chrono::steady_clock;

// Pre-encoded and not in the form an encoder would write (a blank inside): it must reach the
// server byte for byte.
const char kClientId[] = "Q2xp ZW50SWQ=";
// Must come back as the only subject attribute of the certificate request.
const char kAccount[] = "user@example.org";

// Built on first use and then shared by the tests of this process, so the CA that SSL_CERT_FILE
// names stays the same for all of them.
testpeers::account_service::TestCertificates& Certificates() {
  static testpeers::account_service::TestCertificates certificates;
  return certificates;
}

Common::String U(const std::string& s) { return Common::ToString(s); }

// Runs the call and returns the Common::Error it throws. Without one the test is marked as failed
// but goes on with a default error; exceptions of other types pass through.
Common::Error Caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Common::Error();
}

// Binary and whole, so that comparing two reads shows a change in a single byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the process's time zone for one scope and leaves TZ unset afterwards. The C library takes
// over a changed TZ reliably only after tzset, hence the call on both ends.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    unsetenv("TZ");
    tzset();
  }
};

class RegServerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first call, because the handler creates its TLS context when it opens a
    // connection and trusts the test CA only through this variable.
    setenv("SSL_CERT_FILE", Certificates().CaFile().c_str(), 1);
    LoggingDouble::Reset();
    peer::Options options;
    options.certPem = Certificates().Good().certPem;
    options.keyPem = Certificates().Good().keyPem;
    options.clientId = kClientId;
    // The server has to exist before the handler, which needs its port.
    server_ = std::make_unique<peer::RegistrationServer>(options);
    handler_ = std::make_unique<RegServerHandlerImpl>(U("localhost"), static_cast<unsigned int>(server_->Port()),
                                                      U(kClientId), U(kAccount));
    // Short pauses keep the retry tests quick; the default of one second is measured through the
    // factory instead.
    handler_->SetRetryPauseMs(50);
  }

  // The recorded requests of one method, in the order the server keeps them, so that other calls
  // do not disturb the counts.
  std::vector<peer::Recorded> Requests(const std::string& method) const {
    std::vector<peer::Recorded> out;
    for (const auto& r : server_->Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  // Looks for the first four characters of the client id, the part before the blank, so a log line
  // that cuts the id at the blank is caught as well. Covers the lines since the last Reset.
  void NoClientIdLogged() const {
    for (const auto& call : LoggingDouble::Calls()) {
      EXPECT_EQ(call.message.find("Q2xp"), std::string::npos) << call.message;
    }
  }

  CommonTesting::TempFolder folder_;
  std::unique_ptr<peer::RegistrationServer> server_;
  std::unique_ptr<RegServerHandlerImpl> handler_;
};

TEST_F(RegServerPeer, IssueWritesOwnerOnlyFileWhoseKeyMatchesAndThePeerConfirmsTheRequest) {
  const std::string path = folder_ / "client.pem";
  // Through the factory callers use.
  const std::unique_ptr<RegServerHandler> handler =
      GetRegServerHandler(U("localhost"), static_cast<unsigned int>(server_->Port()), U(kClientId), U(kAccount));
  handler->CreateAccountCertificate(U(path));

  struct stat st {};
  // lstat looks at the path itself, so a symbolic link would not pass as a regular file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // The end line has 25 characters and a newline, hence 26; nothing may follow the key.
  EXPECT_EQ(text.substr(text.size() - 26), "-----END PRIVATE KEY-----\n");
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // Both reads use the same BIO and continue where the last one stopped, so this order also
  // requires the certificate to stand before the key.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  // Shows that the file pairs the certificate with the key of this very request.
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  // Issued by the storage CA.
  const std::string ca = server_->StorageCaPem();
  BIO* caBio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* caCert = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
  BIO_free(caBio);
  // Checks the signature with the CA's public key. X509_get0_pubkey lends the key, so only the
  // certificate is freed.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(caCert)), 1);
  X509_free(caCert);
  X509_free(cert);
  EVP_PKEY_free(key);

  const auto issued = Requests("CreateAccountCertificate");
  ASSERT_EQ(issued.size(), 1u);
  const peer::Recorded& r = issued[0];
  EXPECT_TRUE(r.problems.empty());
  // The raw text is compared as well as the server's verdict, because decoding and encoding again
  // would lose the blank and still give the same bytes.
  EXPECT_EQ(r.clientIdRaw, kClientId);
  EXPECT_TRUE(r.clientIdOk);
  EXPECT_EQ(r.path, "/");
  EXPECT_TRUE(r.request.parsed);
  // The request is signed with the new private key, which proves to the server that the client
  // holds it.
  EXPECT_TRUE(r.request.signatureOk);
  EXPECT_TRUE(r.request.md5);
  // A PKCS#10 request of version 1 carries the number 0.
  EXPECT_EQ(r.request.version, 0);
  EXPECT_EQ(r.request.keyBits, 2048);
  EXPECT_EQ(r.request.exponent, 65537u);
  EXPECT_EQ(r.request.subject, std::vector<std::string>{std::string("emailAddress=") + kAccount});
  NoClientIdLogged();
}

TEST_F(RegServerPeer, AddressAndAccountInfoReuseOneConnectionObject) {
  EXPECT_EQ(Common::ToStdString(handler_->GetDatacenterAddress()), "storage.example.test:44445");
  // The entry is back in the pool as soon as the call returns.
  EXPECT_EQ(handler_->IdleCount(), 1u);
  // One zone west and one east of UTC, the latter with a half-hour offset: reading the server's
  // time as local time would give a different number in each.
  for (const char* zone : {"America/New_York", "Asia/Kolkata"}) {
    const TimeZone scoped(zone);
    AccountInfo info;
    // A value the server does not send, so the 7 below can only come from the reply.
    info.FileCount = -3;
    handler_->GetAccountInfo(info);
    // 100 * 1024 * 1024 bytes.
    EXPECT_EQ(info.QuotaBytes, 104857600) << zone;
    EXPECT_EQ(info.FileCount, 7) << zone;
    // This is 2024-01-01 12:34:56 UTC: 1704067200 for midnight plus 45296 seconds.
    EXPECT_EQ(info.ExpirationTime, 1704112496) << zone;
    EXPECT_EQ(info.ReadOnlyExpirationTime, 1704112496) << zone;
  }
  // Still one entry after three calls; a connection opened for each call would have left three.
  EXPECT_EQ(handler_->IdleCount(), 1u);
  EXPECT_EQ(handler_->BusyCount(), 0u);
  handler_->Shutdown();
  EXPECT_EQ(handler_->IdleCount(), 0u);
  // The pool is empty now, so this call has to build a new connection, which then stays as the one
  // idle entry.
  EXPECT_EQ(Common::ToStdString(handler_->GetDatacenterAddress()), "storage.example.test:44445");
  EXPECT_EQ(handler_->IdleCount(), 1u);
  // No tries: nothing sent.
  const size_t before = server_->Requests().size();
  const XmlRpc::MethodResponse empty = handler_->ExecuteWithRetry(XmlRpc::MethodCall("GetAccountInfo"), 0);
  // A default response counts as OK and holds no value, so a caller cannot tell it from success by
  // isOK alone.
  EXPECT_TRUE(empty.isOK());
  EXPECT_TRUE(empty.getResult().isNone());
  EXPECT_EQ(server_->Requests().size(), before);
  NoClientIdLogged();
}

TEST_F(RegServerPeer, AnEarlierCertificateSurvivesABadReplyAndALinkIsReplacedNotFollowed) {
  const std::string path = folder_ / "client.pem";
  const std::string victim = folder_ / "victim";
  { std::ofstream(victim) << "victim"; }
  // The certificate path starts as a link to another file. Writing through it would overwrite that
  // file's text; replacing it leaves the text alone and puts a regular file at the path.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  handler_->CreateAccountCertificate(U(path));
  EXPECT_EQ(ReadFile(victim), "victim");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::string good = ReadFile(path);

  // Base64 that is no certificate, then a fault, then a certificate for another key.
  peer::Rule garbage;
  garbage.rawResponse = XmlRpc::MethodResponse::Result(XmlRpc::Value::Base64("not a certificate")).getXml();
  // Limits the rule to one request, so the next script starts from normal behaviour.
  garbage.times = 1;
  server_->Script("CreateAccountCertificate", garbage);
  Common::Error e = Caught([&] { handler_->CreateAccountCertificate(U(path)); });
  EXPECT_EQ(e.Code(), kSaveFailed);
  EXPECT_EQ(Common::ToStdString(e.Text()), "Failed to save certificate file: " + path + ".");
  // The comparison is with the whole earlier file, so neither its certificate nor its key may have
  // changed.
  EXPECT_EQ(ReadFile(path), good);

  BIO* bio = BIO_new_mem_buf(good.data(), static_cast<int>(good.size()));
  X509* other = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free is needed
  // below.
  unsigned char* der = nullptr;
  const int length = i2d_X509(other, &der);
  X509_free(other);
  peer::Rule foreign;
  foreign.rawResponse =
      XmlRpc::MethodResponse::Result(XmlRpc::Value::Base64(std::string(reinterpret_cast<char*>(der), length))).getXml();
  OPENSSL_free(der);
  foreign.times = 1;
  server_->Script("CreateAccountCertificate", foreign);
  // The reply is a well-formed certificate this time, so only the comparison with the new private
  // key can refuse it.
  e = Caught([&] { handler_->CreateAccountCertificate(U(path)); });
  EXPECT_EQ(e.Code(), kSaveFailed);
  EXPECT_EQ(ReadFile(path), good);

  peer::Rule limit;
  limit.faultCode = 22;
  limit.faultString = "Too many computers";
  limit.times = 1;
  server_->Script("CreateAccountCertificate", limit);
  e = Caught([&] { handler_->CreateAccountCertificate(U(path)); });
  EXPECT_EQ(e.Code(), kLimitExceeded);
  // The outer error has the client's code, while the cause keeps the server's number 22 and its
  // text unchanged.
  const Common::Error cause = e.Cause();
  EXPECT_EQ(cause.Code(), 22u);
  EXPECT_EQ(Common::ToStdString(cause.Text()), "Too many computers");
  EXPECT_NE(std::string(cause.GetAString("ResponseXml")).find("<name>faultCode</name>"), std::string::npos);
  EXPECT_EQ(Common::ToStdString(cause.GetWString("ServerAddrAndPort")), "localhost:" + std::to_string(server_->Port()));
  EXPECT_EQ(ReadFile(path), good);

  // Nothing but the certificate file stays in the folder.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
    (void)entry;
    ++entries;
  }
  // The two are the certificate file and the link's former target; a temporary file left by one of
  // the three failures would make it more.
  EXPECT_EQ(entries, 2u);
}

// The parent folder does not exist. The one recorded request shows that the file is opened only
// after the server has been called.
TEST_F(RegServerPeer, UnwritableFolderFailsAfterTheServerWasAsked) {
  const std::string path = folder_ / "missing/client.pem";
  const Common::Error e = Caught([&] { handler_->CreateAccountCertificate(U(path)); });
  EXPECT_EQ(e.Code(), kOpenFailed);
  EXPECT_EQ(Common::ToStdString(e.Text()), "Failed to open certificate file: " + path + ".");
  EXPECT_EQ(Requests("CreateAccountCertificate").size(), 1u);
}

// An address of 212 characters is over the 128 that X.509 allows for emailAddress, a letter
// outside ASCII does not fit its IA5String, and the last name is empty. Each has to fail while the
// request is built.
TEST_F(RegServerPeer, AnAccountNameTheRequestCannotCarryIsRefusedBeforeSending) {
  for (const std::string& name :
       {std::string(200, 'a') + "@example.org", std::string("j\xC3\xBCrgen@example.org"), std::string()}) {
    RegServerHandlerImpl handler(U("localhost"), static_cast<unsigned int>(server_->Port()), U(kClientId), U(name));
    const Common::Error e = Caught([&] { handler.CreateAccountCertificate(U(folder_ / "c.pem")); });
    EXPECT_EQ(e.Code(), kSubjectRejected);
  }
  EXPECT_TRUE(Requests("CreateAccountCertificate").empty());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "c.pem"));
}

// Follows replies of different shapes through Execute, checking both the mapped code and the code
// of the suberror.
TEST_F(RegServerPeer, FaultShapes) {
  struct Case {
    peer::Rule rule;
    unsigned int code;
    unsigned int causeCode;  // 0: no cause
  };
  peer::Rule noCode;
  noCode.faultWithoutCode = true;
  noCode.faultString = "no code";
  peer::Rule noString;
  noString.faultCode = 22;
  noString.faultWithoutString = true;
  peer::Rule zero;
  zero.faultCode = 0;
  zero.faultString = "zero";
  peer::Rule expired;
  expired.faultCode = 21;
  expired.faultString = "expired";
  peer::Rule credentials;
  credentials.faultCode = 25;
  credentials.faultString = "bad";
  // A missing code is read as -1, which the cause shows as 0xFFFFFFFF. A missing text throws while
  // the fault is read and so counts as a transport failure without a cause. Code 0 gives a
  // suberror that means success, hence no cause.
  const Case cases[] = {
      {noCode, kFaultCode, 0xFFFFFFFFu},   {noString, kServerUnavailable, 0},  {zero, kFaultCode, 0},
      {expired, kSubscriptionExpired, 21}, {credentials, kBadCredentials, 25},
  };
  for (const Case& c : cases) {
    server_->Script("GetDatacenterAddress", c.rule);
    const Common::Error e = Caught([&] { (void)handler_->GetDatacenterAddress(); });
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Cause().Code(), c.causeCode);
  }
}

// Only status 500 is worth another attempt, and the three attempts together leave a single error
// line.
TEST_F(RegServerPeer, Http500IsTriedThreeTimesAnd503Once) {
  peer::Rule failing;
  failing.httpStatus = 500;
  server_->Script("GetAccountInfo", failing);
  AccountInfo info;
  // Clears the log so that only the lines of the next call are counted.
  LoggingDouble::Reset();
  Common::Error e = Caught([&] { handler_->GetAccountInfo(info); });
  EXPECT_EQ(e.Code(), kServerUnavailable);
  EXPECT_EQ(e.GetNumber("ulxrStatusCode"), 500u);
  // A transport failure has no server fault behind it, so the cause is empty.
  EXPECT_TRUE(e.Cause().IsSuccess());
  EXPECT_EQ(Requests("GetAccountInfo").size(), 3u);
  int errors = 0;
  for (const auto& call : LoggingDouble::Calls()) errors += call.level == 4 ? 1 : 0;
  EXPECT_EQ(errors, 1);

  failing.httpStatus = 503;
  server_->Script("GetAccountInfo", failing);
  e = Caught([&] { handler_->GetAccountInfo(info); });
  EXPECT_EQ(e.GetNumber("ulxrStatusCode"), 503u);
  // The count runs on from the three requests before, so 4 means that status 503 was tried once.
  EXPECT_EQ(Requests("GetAccountInfo").size(), 4u);
}

TEST_F(RegServerPeer, ThreeTriesWaitOneSecondBetween) {
  // Goes through the factory because the fixture's handler has its pause cut to 50 ms.
  const std::unique_ptr<RegServerHandler> handler =
      GetRegServerHandler(U("localhost"), static_cast<unsigned int>(server_->Port()), U(kClientId), U(kAccount));
  peer::Rule failing;
  failing.httpStatus = 500;
  server_->Script("GetDatacenterAddress", failing);
  const auto start = Clock::now();
  (void)Caught([&] { (void)handler->GetDatacenterAddress(); });
  // Three attempts have two pauses of 1000 ms between them. Only the lower bound is checked, since
  // a busy machine may take longer.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(Requests("GetDatacenterAddress").size(), 3u);
}

// The server's certificate does not come from the trusted CA, so the handshake fails. One
// connection in total shows that no second attempt followed.
TEST_F(RegServerPeer, UntrustedServerIsATlsFailureNotRetried) {
  peer::Options options;
  options.certPem = Certificates().Untrusted().certPem;
  options.keyPem = Certificates().Untrusted().keyPem;
  options.clientId = kClientId;
  peer::RegistrationServer stranger(options);
  RegServerHandlerImpl handler(U("localhost"), static_cast<unsigned int>(stranger.Port()), U(kClientId), U(kAccount));
  const Common::Error e = Caught([&] { (void)handler.GetDatacenterAddress(); });
  EXPECT_EQ(e.Code(), kServerUnavailable);
  EXPECT_EQ(stranger.ConnectionCount(), 1);
}

TEST_F(RegServerPeer, ListRevokeAndForget) {
  server_->AddCertificate({"cert 1", "42", "20240101T00:00:00"});
  server_->AddCertificate({"a/b", "43", "20240102T00:00:00"});
  RegServerHandler::CertificateListType list;
  handler_->GetCertificateList(list);
  ASSERT_EQ(list.size(), 2u);
  // The attributes come in byte order, and the name is the key only, not repeated in the text. An
  // attribute without text still appears, as size does.
  EXPECT_EQ(Common::ToStdString(list.find(U("cert 1"))->second), "created=20240101T00:00:00;\tserial=42;\tsize=;\t");

  handler_->ForgetCertificate(U("cert 1"));
  handler_->ForgetCertificate(U("cert_1"));
  handler_->ForgetCertificate(U("a/b"));
  std::vector<std::string> sent;
  for (const auto& r : Requests("ForgetCertificate")) sent.push_back(r.stringParams.at(0));
  // A name that changes under percent-encoding is sent twice, first plain and then encoded; cert_1
  // stays the same and is sent once. Three calls thus give five requests.
  EXPECT_EQ(sent, (std::vector<std::string>{"cert 1", "cert%201", "cert_1", "a/b", "a%2fb"}));

  handler_->RevokeCertificate(U("42"));
  ASSERT_EQ(Requests("RevokeCertificate").size(), 1u);
  EXPECT_EQ(Requests("RevokeCertificate")[0].stringParams, std::vector<std::string>{"42"});
  // Covers the requests of all three methods, so none of them may leave out or alter the client
  // id.
  for (const auto& r : server_->Requests()) EXPECT_TRUE(r.clientIdOk) << r.method;
  NoClientIdLogged();
}

}  // namespace
}  // namespace Quarry
