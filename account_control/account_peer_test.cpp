// The account client against the account service's peer over verified TLS, with the test CA
// trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "account_control/account.h"
#include "account_control/status_mapping.h"
#include "core/common/error_text.h"
#include "core/common/message_table.h"
#include "core/common/testing/logging_double.h"
#include "core/network/ssl/ssl_errors.h"
#include "testpeers/account_service/account_service.h"
#include "testpeers/account_service/test_certificates.h"
#include "xml_rpc/rpc_errors.h"
#include "xml_rpc/testing/secret_file.h"
#include "xml_rpc/testing/tracer_double.h"
#include "xml_rpc/ulxr_controller.h"

namespace {

namespace peer = testpeers::account_service;
using Clock = std::chrono::steady_clock;

const char kUser[] = "user@example.org";
// The line feed is part of the password, so the hash comparison below holds only if the client
// hashes the text unchanged, with nothing trimmed or converted.
const char kPassword[] = "s3cret\npass";

// Built at the first call and then shared by the tests of this process, so the CA file named in
// SSL_CERT_FILE and the server identities belong together.
peer::TestCertificates& Certificates() {
  static peer::TestCertificates certificates;
  return certificates;
}

std::string N(const Common::String& s) { return Common::ToStdString(s); }
Common::String U(const std::string& s) { return Common::ToString(s); }

// Only Common::Error is caught; another exception type escapes and fails the test by itself. The
// error is returned by value, so it outlives the catch block.
Common::Error Caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e;
  }
  // The test goes on after this failure with a success error, for which Codes gives an empty list.
  ADD_FAILURE() << "no error thrown";
  return Common::Error();
}

// The codes of an error chain, outermost first.
std::vector<unsigned int> Codes(Common::Error e) {
  // The by-value parameter is replaced by its own cause on each round. The walk ends at the first
  // cause that reports success, which marks the end of the chain.
  std::vector<unsigned int> out;
  for (; !e.IsSuccess(); e = e.Cause()) out.push_back(e.Code());
  return out;
}

// Looks for the text at each level, because the field may be set on an inner error only. A level
// without the field gives null and is passed over.
bool ChainHas(Common::Error e, const char* field, const std::string& part) {
  for (; !e.IsSuccess(); e = e.Cause()) {
    const char* text = e.GetAString(field);
    if (text != nullptr && std::string(text).find(part) != std::string::npos) return true;
  }
  return false;
}

// Start must run before Client or Address, since the address is made from the port of the running
// service_.
class AccountPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client builds its TLS context from the system certificates at each request, so the
    // variable has to be set before the first call.
    setenv("SSL_CERT_FILE", Certificates().CaFile().c_str(), 1);
    LoggingDouble::Reset();
    TracerDouble::Reset();
    // The controller is shared by the whole process. Without this reset, a delay set by one test
    // would carry over into the next.
    Ostro::Rpc::UlxrController::InitUlxrController().SetWatchdogDelayMs(Ostro::Rpc::UlxrController::kWatchdogDelayMs);
  }

  // A second call within a test replaces the service, so its connection and request counts start
  // again from zero. The loops over cases rely on this.
  void Start(const peer::ServerIdentity& identity, peer::Options options = {}) {
    options.certPem = identity.certPem;
    options.keyPem = identity.keyPem;
    options.secret = XmlRpcTesting::kTestSecret;
    service_ = std::make_unique<peer::AccountService>(options);
    service_->AddAccount(kUser, {kPassword});
  }

  // The defaults match the account that Start registers. Tests pass another password to be
  // refused, or another device id to check how it is transmitted.
  AccountControl::Account::Ref Client(const std::string& password = kPassword, const std::string& device = "device-1") {
    AccountControl::HandlerArguments a;
    a.Credentials.User = U(kUser);
    a.Credentials.Password = U(password);
    a.DeviceId = U(device);
    a.ProductId = 42;
    a.Locale = U("en_US");
    a.ServiceUri = Common::Uri(U(Address()));
    return AccountControl::CreateHandler(a);
  }

  std::string Address() const { return "https://localhost:" + std::to_string(service_->Port()) + "/cloudkeep/1.1/"; }

  // A fixture member, so it is built anew for each test; the test that overwrites the file leaves
  // no trace for the others.
  XmlRpcTesting::SecretFile secret_;
  std::unique_ptr<peer::AccountService> service_;
};

TEST_F(AccountPeer, SignInFillsAccountInfoAndThePeerConfirmsTheSignature) {
  Start(Certificates().Good());
  const AccountControl::AccountInfo info = Client()->GetInfo();
  EXPECT_EQ(info.Subscription.Id, 12);
  EXPECT_EQ(N(info.Subscription.Name), "Cloud 500");
  // The parser shifts the quota left by 30 bits: 500 becomes 536870912000.
  EXPECT_EQ(info.Subscription.Quota, 500ull << 30);
  EXPECT_EQ(info.Subscription.Type, AccountControl::TariffUnlimited);
  EXPECT_TRUE(info.Subscription.IsTrial);
  EXPECT_EQ(info.Subscription.SubscriptionStatus, AccountControl::SubscriptionActive);
  EXPECT_EQ(info.Subscription.RecurringBillingStatus, AccountControl::BillingActive);
  // The reply's date and its separate UTC time are joined into this one value.
  EXPECT_EQ(info.Subscription.Expire.GetSeconds(), 1804155630);  // 2027-03-04 10:20:30 UTC
  // The parser sets this time only if the reply has the element, so an invalid time is how a
  // caller sees that it was absent.
  EXPECT_FALSE(info.Subscription.ExpirationReadOnly.IsValid());
  EXPECT_EQ(info.DaysUntilDestruct, 30);
  EXPECT_EQ(info.PollingInterval, 600);
  EXPECT_TRUE(info.CloudPromote);

  const auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.signatureOk);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_EQ(r.path, "/cloudkeep/1.1/");
  EXPECT_EQ(r.serverName, "localhost");
  EXPECT_EQ(r.action, "GetAccountInfo");
  // Sign-in requests carry the hash, here of the whole password including its line feed.
  EXPECT_EQ(r.params.at("Password"), peer::Md5Hex(kPassword));
  EXPECT_EQ(r.params.at("ProductId"), "42");
  EXPECT_EQ(r.params.at("ProductLocale"), "en_US");
  EXPECT_EQ(r.userAgent, "Zentrik Harbrix /30_2_42902 (en_US;)");
  // The signing secret serves to compute the signature and must not travel in the request itself.
  EXPECT_EQ(r.body.find(XmlRpcTesting::kTestSecret), std::string::npos);
}

// The request text of one action as it reaches the service, byte for byte.
TEST_F(AccountPeer, GoldenRequestTextReachesThePeer) {
  Start(Certificates().Good());
  // The request body contains the hash of the password, so the golden text matches this password
  // and not the fixture's default one.
  service_->AddAccount(kUser, {"correct horse"});
  AccountControl::HandlerArguments a;
  a.Credentials.User = U("user@example.org");
  a.Credentials.Password = U("correct horse");
  a.DeviceId = U("device-1");
  a.ProductId = 42;
  a.Locale = U("en_US");
  a.ServiceUri = Common::Uri(U(Address()));
  (void)AccountControl::CreateHandler(a)->GetInfo();
  // Binary mode keeps the line ends as stored, which a byte for byte comparison needs.
  std::ifstream golden(std::string(XML_RPC_TESTDATA) + "/get_account_info.request.xml", std::ios::binary);
  std::stringstream expected;
  expected << golden.rdbuf();
  // A golden file that cannot be opened reads as empty text; stopping here tells that case from a
  // real difference in the request.
  ASSERT_FALSE(expected.str().empty());
  EXPECT_EQ(service_->Requests().at(0).body, expected.str());
}

TEST_F(AccountPeer, WrongPasswordGivesTheCredentialsErrorWithTheServerAddress) {
  Start(Certificates().Good());
  const Common::Error e = Caught([&] { (void)Client("wrong")->GetInfo(); });
  // The outer code names the operation that failed and the inner one the reason. Callers that
  // react to a wrong password have to look at the cause.
  EXPECT_EQ(Codes(e),
            (std::vector<unsigned int>{AccountControl::kGetInfoCode, AccountControl::kStatusWrongCredentialsCode}));
  // WrapRPCError takes over the text of the status error and appends the address, so the outer
  // text alone is enough to show to a user.
  const std::string expected =
      N(GetTextFromMessageFile(TEXT_ERROR_SERVER_STATUS_WRONG_CREDENTIALS)) + " [Server: " + Address() + "]";
  EXPECT_EQ(N(e.Text()), expected);
  // The status word is stored in capitals, while the raw reply checked below keeps the server's
  // spelling.
  EXPECT_EQ(N(e.Cause().GetWString("Status")), "BADCREDENTIALS");
  EXPECT_EQ(N(e.Cause().GetWString("Description")), "Wrong e-mail or password");
  EXPECT_NE(N(e.GetWString("XmlRpcReply")).find("<Status>BadCredentials</Status>"), std::string::npos);
  // A refused reply is an answer, not a failed exchange: one request.
  EXPECT_EQ(service_->Requests().size(), 1u);
}

TEST_F(AccountPeer, BadCertificatesFailAfterThreeAttemptsOneSecondApart) {
  struct Case {
    const char* name;
    peer::ServerIdentity identity;
  } cases[] = {{"wrong name", Certificates().WrongName()},
               {"expired", Certificates().Expired()},
               {"untrusted", Certificates().Untrusted()}};
  for (const Case& c : cases) {
    Start(c.identity);
    const auto start = Clock::now();
    const Common::Error e = Caught([&] { (void)Client()->GetInfo(); });
    const auto took = Clock::now() - start;
    // Each attempt opens its own connection, so the number of connections equals the number of
    // attempts.
    EXPECT_EQ(service_->ConnectionCount(), 3) << c.name;
    // Three attempts have two pauses of one second between them, hence at least 2000 ms. The upper
    // bound leaves another 2500 ms for the handshakes.
    EXPECT_GE(took, std::chrono::milliseconds(2000)) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(4500)) << c.name;
    const auto codes = Codes(e);
    ASSERT_GE(codes.size(), 3u) << c.name;
    // From the outside in: the RPC layer's error, the failed start of the TLS client, and the
    // OpenSSL error with the reason.
    EXPECT_EQ(codes[0], Ostro::Rpc::kLibraryErrorCode) << c.name;
    EXPECT_EQ(codes[1], Ostro::Ssl::kStartClientError) << c.name;
    EXPECT_EQ(codes[2], Ostro::Ssl::kOpenSslLibraryError) << c.name;
    EXPECT_TRUE(ChainHas(e, "OpenSslErrorTextReason", "certificate verify failed")) << c.name;
    // A failure before any reply is not wrapped with the server's address.
    EXPECT_EQ(N(e.Text()).find("[Server: "), std::string::npos) << c.name;
    // Two retry notices, numbered 1 and 2.
    int retries = 0;
    for (const auto& call : LoggingDouble::Calls()) {
      if (call.message.find("Send retry RPC request to server: localhost. Attempt: ") != std::string::npos) ++retries;
    }
    EXPECT_EQ(retries, 2) << c.name;
    // The recorded calls add up otherwise, and the second case would count four retry notices
    // instead of two.
    LoggingDouble::Reset();
  }
}

TEST_F(AccountPeer, CallsInsideTheWatchdogDelayShareOneConnection) {
  Start(Certificates().Good());
  auto& controller = Ostro::Rpc::UlxrController::InitUlxrController();
  // A delay that outlasts a thread stalled by a loaded machine between the first two calls.
  controller.SetWatchdogDelayMs(2000);
  const auto client = Client();
  (void)client->GetInfo();
  (void)client->GetAvailableDatacenters();
  // Both calls ran within the 2000 ms delay, so the second one found the connection still open.
  EXPECT_EQ(service_->ConnectionCount(), 1);
  // More than twice the delay, which gives the watchdog ample time to close the idle connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  (void)client->GetInfo();
  EXPECT_EQ(service_->ConnectionCount(), 2);
  const auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The connection numbers show which request used which connection; the count alone would not
  // show that the first two shared one.
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_NE(requests[2].connection, requests[0].connection);
}

TEST_F(AccountPeer, TwoServicesKeepAConnectionEach) {
  Start(Certificates().Good());
  peer::Options o;
  o.certPem = Certificates().Good().certPem;
  o.keyPem = Certificates().Good().keyPem;
  o.secret = XmlRpcTesting::kTestSecret;
  peer::AccountService other(o);
  other.AddAccount(kUser, {kPassword});
  AccountControl::HandlerArguments a;
  a.Credentials.User = U(kUser);
  a.Credentials.Password = U(kPassword);
  // Both services are on localhost and differ in port and path. A connection kept by host name
  // alone would carry these requests to the wrong service.
  a.ServiceUri = Common::Uri(U("https://localhost:" + std::to_string(other.Port()) + "/other/"));
  const auto first = Client();
  const auto second = AccountControl::CreateHandler(a);
  // The calls alternate on purpose: if only one connection were kept, each change of service would
  // open a new one, and the counts would be 3 instead of 1.
  for (int i = 0; i < 3; ++i) {
    (void)first->GetInfo();
    (void)second->GetInfo();
  }
  EXPECT_EQ(service_->ConnectionCount(), 1);
  EXPECT_EQ(other.ConnectionCount(), 1);
  EXPECT_EQ(other.Requests().at(0).path, "/other/");
}

TEST_F(AccountPeer, EveryActionAnswers) {
  Start(Certificates().Good());
  const auto client = Client();
  EXPECT_EQ(N(client->GetAccountName()), kUser);
  EXPECT_EQ(client->GetAccountType(), 0);

  const auto centers = client->GetAvailableDatacenters();
  ASSERT_EQ(centers.size(), 2u);
  EXPECT_EQ(N(centers[0].Name), "Frankfurt");
  // The parser takes the minus sign off before it reads the number and then negates it, so this
  // entry covers the negative path.
  EXPECT_EQ(centers[0].Distance, -15);
  EXPECT_EQ(centers[0].Id, 7u);
  EXPECT_EQ(centers[0].Status, AccountControl::DatacenterActive);
  EXPECT_EQ(N(centers[0].CountryName), "Germany");
  EXPECT_EQ(N(centers[1].CountryName), "United States");
  EXPECT_EQ(centers[1].Status, AccountControl::DatacenterInactive);

  // The ampersand and angle brackets have to be escaped in the request and decoded again from the
  // reply, so the link must come back exactly as given.
  EXPECT_EQ(N(client->GetLoginLink(U("https://x.test/a?b=1&c=<2>"))),
            "https://login.example.test/session?token=L1nk1&to=https://x.test/a?b=1&c=<2>");

  // The three redirect calls are made in the order 7, no datacenter, 0. The checks at the end pick
  // the recorded requests by that position.
  const auto redirect = client->GetRedirect(7);
  EXPECT_EQ(N(redirect.Host), "reg7.example.test");
  EXPECT_EQ(redirect.Port, 4443);
  // The parser turns each exclamation mark of the cipher into a carriage return, so a decoded
  // "C1ph3r!part2!" gives this value.
  EXPECT_EQ(N(redirect.ClientId), "C1ph3r\rpart2\r");
  EXPECT_EQ(N(redirect.WebRestoreHost), "restore.example.test");
  (void)client->GetRedirect(AccountControl::kNoDatacenter);
  (void)client->GetRedirect(0);

  client->RequestConfirmationEmail();

  const auto newcomer = Client("typed pw", "");
  // DeviceId and ProductId keep their defaults here, which the checks on the CreateAccount request
  // below depend on.
  AccountControl::HandlerArguments a;
  a.Credentials.User = U("new@example.org");
  a.Credentials.Password = U("typed pw");
  a.ServiceUri = Common::Uri(U(Address()));
  AccountControl::AccountRegistrationData data;
  data.FirstName = U("Ann");
  data.LastName = U("Lee");
  data.Country = "DE";
  data.Source = "tool";
  data.SubscriptionOstro = true;
  EXPECT_EQ(AccountControl::CreateHandler(a)->Create(data), 1001u);
  // The same address is registered a second time, so the service refuses it. The refusal is
  // wrapped with the code of Create, like those of the other operations.
  const Common::Error exists = Caught([&] { (void)AccountControl::CreateHandler(a)->Create(data); });
  EXPECT_EQ(Codes(exists),
            (std::vector<unsigned int>{AccountControl::kCreateCode, AccountControl::kStatusAlreadyExistsCode}));

  // Taken once after the last call, so the positions used by the lookups below are final.
  const auto requests = service_->Requests();
  for (const auto& r : requests) {
    EXPECT_TRUE(r.signatureOk) << r.action;
    EXPECT_TRUE(r.problems.empty()) << r.action << ": " << r.problems.front();
  }
  // Returns the nth request of an action, counted from 0. The counter goes down only on a matching
  // action, because && skips its right side otherwise: for GetRedirect and 2, the first two
  // matches lower it to 0 and the third is returned.
  auto find = [&](const std::string& action, int nth) {
    for (const auto& r : requests) {
      if (r.action == action && nth-- == 0) return r;
    }
    ADD_FAILURE() << action;
    // The empty record has no parameters, so a following at() throws and ends the test.
    return peer::Recorded();
  };
  EXPECT_EQ(find("GetRedirect", 0).params.at("DataCenterId"), "7");
  // For kNoDatacenter the parameter is left out altogether, while the id 0 in the next check is
  // sent like any other.
  EXPECT_EQ(find("GetRedirect", 1).params.count("DataCenterId"), 0u);
  EXPECT_EQ(find("GetRedirect", 2).params.at("DataCenterId"), "0");
  EXPECT_EQ(find("digestLink", 0).params.at("Link"), "https://x.test/a?b=1&c=<2>");
  const auto create = find("CreateAccount", 0);
  EXPECT_EQ(create.params.at("Password"), "typed pw");  // sent as typed
  EXPECT_EQ(create.params.at("Locale"), "en_US");
  EXPECT_EQ(create.params.at("SubscriptionOstro"), "1");
  // A product id that was not set is still sent, as 0, whereas an empty device id does not appear
  // among the parameters.
  EXPECT_EQ(create.params.at("ProductId"), "0");
  EXPECT_EQ(create.params.count("DeviceId"), 0u);
  // The four are e-mail address, password, product id and device id, the standard set without
  // additions.
  EXPECT_EQ(find("RetryConfirmation", 0).params.size(), 4u);
}

TEST_F(AccountPeer, ValuesWithMarkupArriveIntactAndSigned) {
  Start(Certificates().Good());
  // Holds the characters that XML treats specially, both kinds of quotes and a two-byte UTF-8
  // letter. A fault in escaping would change the value or break the signature.
  const std::string device = "dev<1>&\"quoted\" 'x' \xC3\xB6";
  (void)Client(kPassword, device)->GetInfo();
  const auto r = service_->Requests().at(0);
  EXPECT_TRUE(r.signatureOk);
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_EQ(r.params.at("DeviceId"), device);
}

TEST_F(AccountPeer, TraceMasksPasswordLinkAndCipher) {
  Start(Certificates().Good());
  const auto client = Client();
  (void)client->GetInfo();
  (void)client->GetLoginLink(U("https://x.test/"));
  (void)client->GetRedirect(7);
  // Create sends the password as typed, line breaks and all.
  AccountControl::HandlerArguments a;
  a.Credentials.User = U("fresh@example.org");
  // The password spans three lines with two kinds of line end. A mask that stopped at the first
  // line would let the later words into the trace, and the list below looks for them.
  a.Credentials.Password = U("first line\nSecondLine\r\nThird");
  a.ServiceUri = Common::Uri(U(Address()));
  (void)AccountControl::CreateHandler(a)->Create({});
  bool password = false, link = false, cipher = false;
  // A trace message shows one request or reply, so the three masks turn up in different messages
  // and the flags gather them over the whole run.
  for (const auto& call : LoggingDouble::Calls()) {
    EXPECT_EQ(call.channel, "hx-rpc-client");
    password |= call.message.find("<Password>XXXX</Password>") != std::string::npos;
    link |= call.message.find("<Link>XXXX</Link>") != std::string::npos;
    cipher |= call.message.find("?cipher=XXXX&amp;x=1</Url>") != std::string::npos;
    // The hash is listed as well as the secret and the tokens, because it is what the sign-in
    // requests send in place of the password.
    for (const std::string& leak :
         {peer::Md5Hex(kPassword), std::string("L1nk"), std::string("C1ph3r"), std::string("SecondLine"),
          std::string("Third"), std::string(XmlRpcTesting::kTestSecret)}) {
      EXPECT_EQ(call.message.find(leak), std::string::npos) << call.message;
    }
  }
  // These three checks keep the test from passing when nothing was traced, in which case the
  // search for leaks would find nothing either.
  EXPECT_TRUE(password);
  EXPECT_TRUE(link);
  EXPECT_TRUE(cipher);
}

TEST_F(AccountPeer, MalformedReplyIsNotRetriedAndItsStoredTextIsMasked) {
  Start(Certificates().Good());
  peer::Rule garbage;
  // The closing Reply tag is missing, so the text cannot be parsed. Masking has to work on the raw
  // text, not on parsed elements.
  garbage.rawReply =
      "<Reply><Link>https://login.example.test/?token=L1nkSecret</Link><Url>https://r/"
      "?cipher=C1ph3r</Url>";
  service_->Script("digestLink", garbage);
  const Common::Error e = Caught([&] { (void)Client()->GetLoginLink(U("x")); });
  // The format error is outermost and the parser's own error is its cause. No operation code is
  // added, because the failure happens inside Post.
  EXPECT_EQ(Codes(e).front(), Ostro::Rpc::kInvalidReplyFormatCode);
  EXPECT_EQ(Codes(e).at(1), Ostro::Rpc::kReplyParseCode);
  const std::string stored = N(e.GetWString("XmlRpcReply"));
  EXPECT_NE(stored.find("<Link>XXXX</Link>"), std::string::npos) << stored;
  EXPECT_NE(stored.find("cipher=XXXX"), std::string::npos) << stored;
  const std::string whole = N(Common::FormatErrorMessage(e));
  EXPECT_EQ(whole.find("L1nkSecret"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("C1ph3r"), std::string::npos) << whole;
  // The server did answer, so asking again is not expected to help: a single request is sent.
  EXPECT_EQ(service_->Requests().size(), 1u);
}

TEST_F(AccountPeer, RefusedLinkReplyKeepsItsCredentialsOutOfTheError) {
  Start(Certificates().Good());
  peer::Rule refused;
  // This reply is well formed but refused, so it takes the status path and not the parse path of
  // the test above.
  refused.status = "ServerError";
  refused.description = "try later";
  refused.data = "<Link>https://login.example.test/?token=L1nkSecret</Link>";
  service_->Script("digestLink", refused);
  const Common::Error e = Caught([&] { (void)Client()->GetLoginLink(U("x")); });
  EXPECT_EQ(Codes(e),
            (std::vector<unsigned int>{AccountControl::kLoginLinkCode, AccountControl::kStatusServerErrorCode}));
  // The formatted message covers the chain with its stored fields, so a link kept at any level
  // would show up here.
  const std::string whole = N(Common::FormatErrorMessage(e));
  EXPECT_EQ(whole.find("L1nkSecret"), std::string::npos) << whole;
}

TEST_F(AccountPeer, FailedExchangesAreRetriedAndTheLateSuccessIsTraced) {
  struct Case {
    const char* name;
    // With times set to 1, the rule spoils only the first exchange; the second attempt gets the
    // normal answer.
    peer::Rule rule;
  } cases[] = {{"http 500", {.httpStatus = 500, .times = 1}}, {"dropped", {.drop = true, .times = 1}}};
  for (const Case& c : cases) {
    Start(Certificates().Good());
    TracerDouble::Reset();
    service_->Script("GetAccountInfo", c.rule);
    const auto start = Clock::now();
    EXPECT_EQ(Client()->GetInfo().Subscription.Id, 12) << c.name;
    // One failed attempt costs one pause of a second before the next.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000)) << c.name;
    EXPECT_EQ(service_->Requests().size(), 2u) << c.name;
    // The failed connection is not reused.
    EXPECT_EQ(service_->ConnectionCount(), 2) << c.name;
    bool late = false;
    // A success after a retry leaves a trace entry of its own, so trouble on the line is visible
    // although the caller sees no error.
    for (const auto& t : TracerDouble::Calls()) late |= t.code == Ostro::Rpc::kLateSuccessCode && t.level == 1;
    EXPECT_TRUE(late) << c.name;
  }
}

TEST_F(AccountPeer, PeerClosingIdleConnectionsCostsOneRetry) {
  peer::Options options;
  options.idleClose = std::chrono::milliseconds(200);
  Start(Certificates().Good(), options);
  const auto client = Client();
  (void)client->GetInfo();
  // Long past the idle close, also for a peer stalled by a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(client->GetInfo().Subscription.Id, 12);
  // One new connection is enough: the closed one is given up, and the caller sees only the good
  // result.
  EXPECT_EQ(service_->ConnectionCount(), 2);
}

TEST_F(AccountPeer, MissingSecretFileFailsBeforeAnyTraffic) {
  Start(Certificates().Good());
  // The file is changed after the service has started but before the first call, so the client has
  // to notice it when it prepares the request.
  secret_.Write("short", 0600);
  const Common::Error e = Caught([&] { (void)Client()->GetInfo(); });
  EXPECT_EQ(e.Code(), 0x1E70013u);
  // The error comes before the client connects, so no unsigned request can reach the service.
  EXPECT_EQ(service_->ConnectionCount(), 0);
}

}  // namespace
