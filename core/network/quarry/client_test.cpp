/*
 * Tests the storage client against a local test server, from its making through its renewals to
 * reading and writing a file. ClientFixture supplies CA files and a TestStorage whose answers each
 * test sets, and the storage writes each request into a StorageLog that the test compares with the
 * expected order. Some tests go through a whole Client, where the server's behaviour triggers the
 * renewals. Those on CallbackFixture call the renewal functions directly on a handle of their own,
 * so that single reasons and failures can be chosen. SystemRoots must be in place before a client
 * or handle is set up, since the trusted roots are read then.
 */
#include "core/network/quarry/client.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/logging_double.h"
#include "core/common/testing/temp_folder.h"
#include "core/network/quarry/client_setup.h"
#include "core/network/quarry/coroutine_call.h"
#include "core/network/quarry/dir.h"
#include "core/network/quarry/dummy_certificate_storage.h"
#include "core/network/quarry/request_timeout.h"
#include "core/network/quarry/testing/certificates.h"
#include "core/network/quarry/testing/quarry_test_support.h"
#include "standin/strata3/adapter/strata3_adapter.h"

namespace {

using QuarryTesting::CodeOf;
using QuarryTesting::Load;
using QuarryTesting::MakeSubjectCert;
using QuarryTesting::NamedStorage;
using QuarryTesting::U16;
using Reason = Quarry::Client::CertificateStorage::RenewReason;
using testpeers::pki::Cert;
using testpeers::pki::Key;

// Both time-outs are 5000 ms and there is no proxy.
const Quarry::Settings kSettings{{5000, 5000}, {}};

// SSL_CERT_FILE, the system's roots as far as the client can tell, for one test.
class SystemRoots {
 public:
  explicit SystemRoots(const std::string& file) {
    const char* old = getenv("SSL_CERT_FILE");
    if (old != nullptr) old_ = old;
    // Kept apart from the value, since a variable set to an empty string must come back as set and
    // not be removed.
    had_ = old != nullptr;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~SystemRoots() {
    if (had_) {
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Shared between a test and its storage, so the test can still read it, and see the destroyed
// flag, after the client has deleted the storage.
struct StorageLog {
  std::vector<std::string> calls;
  bool destroyed = false;
};

// A certificate storage that records what the client asks of it; the library owns it, so the
// record outlives it.
class TestStorage : public Quarry::Client::CertificateStorage {
 public:
  explicit TestStorage(std::shared_ptr<StorageLog> log) : log_(std::move(log)) {}
  ~TestStorage() override { log_->destroyed = true; }

  Quarry::EdgeSettings GetEdgeSettings() const override {
    log_->calls.push_back("edge");
    return edge;
  }
  Quarry::VrexAuthenticationSettings GetVrexAuthenticationSettings(bool refresh) override {
    log_->calls.push_back(refresh ? "checks(fresh)" : "checks");
    // Deliberately not a Common::Error, so that it gets past the handlers for those and reaches
    // the callback's last one. The request is recorded before the throw.
    if (failChecks) throw std::runtime_error("settings lost");
    return refresh ? freshChecks : checks;
  }
  Network::CertificateObject* Get() override {
    log_->calls.push_back("get");
    // The caller owns the returned object. A test must have set the function, because calling an
    // empty std::function throws.
    return get();
  }
  Network::CertificateObject* Renew(RenewReason reason) override {
    // The reason is logged as its number: 0 for other, 1 for revoked, 2 for an unknown CA and 4
    // for requested.
    log_->calls.push_back("renew(" + std::to_string(reason) + ")");
    return renew();
  }
  std::shared_ptr<Quarry::EndpointConfig> GetDrnEndpoint(bool refresh) override {
    log_->calls.push_back(refresh ? "endpoint(fresh)" : "endpoint");
    // Hands out a new object for each request and never null; "no endpoint" is played by an empty
    // address.
    return std::make_shared<Quarry::EndpointConfig>(Quarry::EndpointConfig{refresh ? freshAddress : address});
  }

  // Each pair answers a plain request and one with refresh, so a test can tell which of the two
  // was used.
  std::string address, freshAddress;
  Quarry::EdgeSettings edge;
  Quarry::VrexAuthenticationSettings checks, freshChecks;
  bool failChecks = false;
  std::function<Network::CertificateObject*()> get, renew;

 private:
  std::shared_ptr<StorageLog> log_;
};

// The certificate is copied into the function and loaded anew at each call, so repeated renewals
// each get an object of their own to delete.
std::function<Network::CertificateObject*()> Gives(const Cert& cert) {
  return [cert] { return Load(cert).release(); };
}

// The return type is spelled out because a lambda that only throws is deduced as void, which does
// not convert to this function type.
std::function<Network::CertificateObject*()> Throws(unsigned int code) {
  return [code]() -> Network::CertificateObject* { throw Common::Error(COMMON_LINE_TAG, code); };
}

// One round trip through the client; false when it failed.
bool Reaches(Quarry::Client& client) {
  try {
    client.GetOpListener().SysInfo(Json::Value("ping"));
    return true;
  } catch (const Common::Error&) {
    // Only the client's own kind of error counts as a failed trip; any other exception escapes to
    // the test.
    return false;
  }
}

// The paths are built from temp, which therefore has to be declared first. The files themselves
// exist only after WriteRoots.
struct ClientFixture : ::testing::Test {
  CommonTesting::TempFolder temp;
  std::string caFile = temp / "ca.pem";
  std::string otherCaFile = temp / "other-ca.pem";
  Cert otherCa = testpeers::pki::MakeCA("Somebody Else's CA", Key::Ec());

  void WriteRoots(const NamedStorage& storage) {
    testpeers::pki::WriteFile(caFile, storage.ca.pem);
    testpeers::pki::WriteFile(otherCaFile, otherCa.pem);
  }

  std::unique_ptr<TestStorage> Storage(const NamedStorage& storage, std::shared_ptr<StorageLog> log) {
    auto s = std::make_unique<TestStorage>(std::move(log));
    // Plain and refreshed answers start out equal, so a test sees an endpoint change only if it
    // sets one of them. The server must outlive the client that uses this address.
    s->address = s->freshAddress = storage.server->Address();
    s->get = s->renew = Gives(storage.client);
    return s;
  }
};

// How the client came to be: the three ways the tool and the archive tests make one.
enum class Way { Fixed, FixedStorage, GatewayChecks };

// One way of making a client with at most one thing wrong, and whether a request should then get
// through.
struct VerifyCase {
  const char* what;
  Way way;
  bool serverNamesAddress;  // the server's certificate names 127.0.0.1
  bool rightCa;             // the client trusts the server's CA
  bool reaches;
};

class ServerCertificate : public ClientFixture, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(ServerCertificate, IsCheckedForChainAndNameOnEveryWay) {
  const VerifyCase& c = GetParam();
  // For the wrong-name cases the certificate carries only elsewhere.test, while the client still
  // connects to 127.0.0.1.
  NamedStorage storage(c.serverNamesAddress ? std::vector<std::string>{} : std::vector<std::string>{"elsewhere.test"},
                       c.serverNamesAddress ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{});
  WriteRoots(storage);
  // The gateway's own CA list is what counts there, so the system's roots stay foreign to it.
  SystemRoots roots(c.rightCa && c.way != Way::GatewayChecks ? caFile : otherCaFile);

  std::shared_ptr<Quarry::Client> client;
  const std::string address = storage.server->Address();
  switch (c.way) {
    case Way::Fixed:
      client = Quarry::Client::Make(Quarry::EndpointConfig{address}, *Load(storage.client), kSettings);
      break;
    case Way::FixedStorage:
      client = Quarry::Client::Make(
          Quarry::ClientInfo(),
          Quarry::MakeDummyCertificateStorage("127.0.0.1", storage.server->Port(), Load(storage.client)), kSettings);
      break;
    case Way::GatewayChecks: {
      auto s = Storage(storage, std::make_shared<StorageLog>());
      s->checks.enabled = true;
      s->checks.trustedCaFiles = {c.rightCa ? caFile : otherCaFile};
      client = Quarry::Client::Make(Quarry::ClientInfo(), std::move(s), kSettings);
      break;
    }
  }
  EXPECT_EQ(Reaches(*client), c.reaches);
  // A refused server must not have seen an account either, which shows that the client stopped
  // before its certificate was accepted there.
  EXPECT_EQ(storage.server->Accounts().empty(), !c.reaches);
  if (c.reaches) {
    // The server receives the request as JSON text, so the string keeps its quotes.
    EXPECT_EQ(storage.server->LastSysInfo(), "\"ping\"");
  }
}

// Each way runs three times: all right, wrong CA, wrong name. Only one flag is off at a time, so a
// failure has a single cause, and the first field becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Ways, ServerCertificate,
    ::testing::Values(VerifyCase{"fixed_endpoint", Way::Fixed, true, true, true},
                      VerifyCase{"fixed_endpoint_wrong_ca", Way::Fixed, true, false, false},
                      VerifyCase{"fixed_endpoint_wrong_name", Way::Fixed, false, true, false},
                      VerifyCase{"fixed_storage", Way::FixedStorage, true, true, true},
                      VerifyCase{"fixed_storage_wrong_ca", Way::FixedStorage, true, false, false},
                      VerifyCase{"fixed_storage_wrong_name", Way::FixedStorage, false, true, false},
                      VerifyCase{"gateway_checks", Way::GatewayChecks, true, true, true},
                      VerifyCase{"gateway_checks_wrong_ca", Way::GatewayChecks, true, false, false},
                      VerifyCase{"gateway_checks_wrong_name", Way::GatewayChecks, false, true, false}),
    [](const auto& info) { return std::string(info.param.what); });

// Each list starts a set of trusted certificates once: a later item that started it again would
// drop the server's CA put in before it.
TEST_F(ClientFixture, GatewayChecksTrustEveryCaOfTheirLists) {
  NamedStorage storage({}, {"127.0.0.1"});
  WriteRoots(storage);
  // The system's roots hold only the foreign CA, so a successful trip must come from the settings'
  // own lists.
  SystemRoots roots(otherCaFile);
  // The server's CA stands first in each case because that is the one a restarted set would lose.
  // The last case checks that the flag carries over from the files to the buffers.
  struct Case {
    const char* what;
    std::vector<std::string> files, buffers;
  } cases[] = {
      {"two files", {caFile, otherCaFile}, {}},
      {"two buffers", {}, {storage.ca.pem, otherCa.pem}},
      {"a file, then a buffer", {caFile}, {otherCa.pem}},
  };
  for (const Case& c : cases) {
    auto s = Storage(storage, std::make_shared<StorageLog>());
    s->checks.enabled = true;
    s->checks.trustedCaFiles = c.files;
    s->checks.systemCaBuffers = c.buffers;
    auto client = Quarry::Client::Make(Quarry::ClientInfo(), std::move(s), kSettings);
    EXPECT_TRUE(Reaches(*client)) << c.what;
  }
}

TEST_F(ClientFixture, RenewingClientTakesItsFirstCertificateFromTheStorageAndHandsTheStorageBack) {
  NamedStorage storage({}, {"127.0.0.1"});
  WriteRoots(storage);
  SystemRoots roots(caFile);
  auto log = std::make_shared<StorageLog>();
  auto client = Quarry::Client::Make(Quarry::ClientInfo(), Storage(storage, log), kSettings);
  // Making the client asks for the endpoint, the edge settings and the checks, but not yet for a
  // certificate; that waits for the first connection.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"endpoint", "edge", "checks"}));
  ASSERT_TRUE(Reaches(*client));
  EXPECT_EQ(log->calls.back(), "get");  // reason 8: no certificate yet
  EXPECT_EQ(storage.server->Accounts(), std::vector<std::string>{"alice"});
  // Reading the stored certificate counts as a renewal in the statistics, although the storage's
  // Renew was not called.
  EXPECT_EQ(client->GetStats().renewals, 1u);
  EXPECT_GE(client->GetStats().connects, 1u);
  EXPECT_FALSE(log->destroyed);
  // Dropping the last reference to the client makes the library give up the storage, which sets
  // the flag.
  client.reset();
  EXPECT_TRUE(log->destroyed);
}

TEST_F(ClientFixture, RenewalReasonsFromTheServerReachTheStorage) {
  NamedStorage storage({}, {"127.0.0.1"});
  WriteRoots(storage);
  SystemRoots roots(caFile);
  // Has the common name alice but is signed by the other CA, so that the issuer is what the server
  // objects to.
  const Cert foreign = MakeSubjectCert(otherCa, {{"CN", "alice"}});
  struct Case {
    const char* what;
    std::function<Network::CertificateObject*()> get;
    bool firstFails;
    std::vector<std::string> calls;  // after the set-up's three
  } cases[] = {
      // Get fails with "not found": renewed once more, with force.
      {"no certificate stored", Throws(0x40011), false, {"get", "endpoint(fresh)", "renew(0)", "edge"}},
      // The library renews once per connection: the stored certificate is loaded (reason 8) and
      // refused; the next connection hears that the server does not know its CA (403) and
      // renews with 2.
      {"unknown CA", Gives(foreign), true, {"get", "endpoint(fresh)", "renew(2)", "edge"}},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<StorageLog>();
    auto s = Storage(storage, log);
    s->get = c.get;
    auto client = Quarry::Client::Make(Quarry::ClientInfo(), std::move(s), kSettings);
    if (c.firstFails) {
      // The refused connection has used up its one renewal, so this trip fails and the next one
      // brings the new certificate.
      EXPECT_FALSE(Reaches(*client)) << c.what;
    }
    EXPECT_TRUE(Reaches(*client)) << c.what;
    // Skips "endpoint", "edge" and "checks" from the set-up, which the previous test pins down.
    std::vector<std::string> calls(log->calls.begin() + 3, log->calls.end());
    // "edge" comes last because the edge settings are read only once the certificate is there and
    // a fresh address has to be applied.
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

// The callback as the library calls it, on a handle of the test's own.
struct CallbackFixture : ClientFixture {
  NamedStorage storage{{}, {"127.0.0.1"}};
  // Held by pointer because the CA files must be written, in SetUp, before the variable can name
  // them.
  std::unique_ptr<SystemRoots> roots;
  pylon_process* process = Strata3_GetDefaultPylonProcess();
  quarry_client* handle = nullptr;
  std::shared_ptr<StorageLog> log = std::make_shared<StorageLog>();
  // Stays with the fixture: it is passed to the callback by hand and not registered with the
  // handle, so dropping the handle does not delete it.
  std::unique_ptr<TestStorage> test;

  void SetUp() override {
    WriteRoots(storage);
    roots = std::make_unique<SystemRoots>(caFile);
    test = Storage(storage, log);
    Quarry::OnCoroutine(process, [&] {
      handle = quarry_client_alloc();
      Quarry::UpdateEndpointConfiguration(handle, Quarry::EndpointConfig{storage.server->Address()}, {});
      // Default settings have the gateway's checks off, so the handle trusts the system's roots,
      // here the server's CA.
      Quarry::UpdateVrexAuthenticationConfiguration(handle, {});
    });
  }
  void TearDown() override {
    Quarry::OnCoroutine(process, [&] { quarry_client_put(handle); });
  }
  int Callback(int reason) { return Quarry::RenewCertificateCallback(handle, test.get(), reason); }
  bool HandleReaches() {
    return Quarry::OnCoroutine(process, [&] {
      // Has to live as long as the request it bounds, so it is declared in the same lambda.
      Quarry::File::RequestTimeout timeout(5000);
      return quarry_sysinfo(handle, "{}") == 0;
    });
  }
};

// Reason 8 reads the stored certificate; the other three ask for a fresh endpoint and renew.
// Expired, 402, reaches the storage as 0 because it has no renewal reason of its own.
TEST_F(CallbackFixture, CertificateReasonsAskTheStorageAndLoadWhatItGives) {
  struct Case {
    int reason;
    std::vector<std::string> calls;
  } cases[] = {
      {8, {"get"}},
      {401, {"endpoint(fresh)", "renew(1)", "edge"}},
      {402, {"endpoint(fresh)", "renew(0)", "edge"}},
      {403, {"endpoint(fresh)", "renew(2)", "edge"}},
  };
  for (const Case& c : cases) {
    log->calls.clear();
    EXPECT_EQ(Callback(c.reason), 0) << c.reason;
    EXPECT_EQ(log->calls, c.calls) << c.reason;
  }
  // One trip at the end is enough to show that the handle still works after four certificates were
  // loaded one after another.
  EXPECT_TRUE(HandleReaches());
}

// Calls RenewCertificate directly because the callback would not bring all these cases here: it
// sends 4 and 500 down the address path. No "edge" is logged, since those settings are read by the
// caller.
TEST_F(CallbackFixture, RenewCertificateMapsItsReasonsAndKeepsAFreshEndpoint) {
  struct Case {
    int reason;
    bool force;
    std::string freshAddress;
    std::vector<std::string> calls;
    std::string endpoint;
  } cases[] = {
      {8, false, "fresh:1", {"get"}, ""},
      {8, true, "fresh:1", {"endpoint(fresh)", "renew(0)"}, "fresh:1"},
      {4, false, "fresh:1", {"endpoint(fresh)", "renew(4)"}, "fresh:1"},
      {401, false, "", {"endpoint(fresh)", "renew(1)"}, ""},
      {500, false, "fresh:2", {"endpoint(fresh)", "renew(0)"}, "fresh:2"},
  };
  for (const Case& c : cases) {
    log->calls.clear();
    test->freshAddress = c.freshAddress;
    // Starts empty, so an expected "" means that the function left it alone: for 8 without force
    // no endpoint is asked for, and for 401 the fresh address is empty.
    Quarry::EndpointConfig endpoint;
    Quarry::CertAuth auth;
    EXPECT_EQ(Quarry::RenewCertificate(*test, c.reason, c.force, endpoint, auth), 0) << c.reason;
    EXPECT_EQ(log->calls, c.calls) << c.reason;
    EXPECT_EQ(endpoint.address, c.endpoint) << c.reason;
    EXPECT_EQ(auth.KeyType(), 6) << c.reason;
  }
}

TEST_F(CallbackFixture, RejectedCertificateReappliesTheGatewayChecksAskedForAnew) {
  roots = std::make_unique<SystemRoots>(otherCaFile);
  Quarry::OnCoroutine(process, [&] { Quarry::UpdateVrexAuthenticationConfiguration(handle, {}); });
  // Loads a client certificate first, so that the failed trip below can only come from the
  // server's CA.
  EXPECT_EQ(Callback(8), 0);
  EXPECT_FALSE(HandleReaches());  // the server's CA is trusted nowhere yet
  // Only the refreshed settings are changed; the trip below succeeds only if the callback asks
  // with refresh. The certificate loaded earlier stays in use.
  test->freshChecks.enabled = true;
  test->freshChecks.trustedCaFiles = {caFile};
  log->calls.clear();
  EXPECT_EQ(Callback(404), 0);
  EXPECT_EQ(log->calls, std::vector<std::string>{"checks(fresh)"});
  EXPECT_TRUE(HandleReaches());
}

TEST_F(CallbackFixture, OtherReasonsMoveToAChangedEndpoint) {
  // With a certificate already loaded, the trips below depend on the address alone.
  ASSERT_EQ(Callback(8), 0);
  test->address = storage.server->Address();
  test->freshAddress = "127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(Callback(0), 0);
  // The log was not cleared after the first callback, hence the leading "get".
  EXPECT_EQ(log->calls, (std::vector<std::string>{"get", "endpoint", "endpoint(fresh)", "edge"}));
  EXPECT_FALSE(HandleReaches());

  log->calls.clear();
  // The two answers are swapped to bring the handle back. The plain one must differ from the fresh
  // one, because the callback compares these two and does not look at the handle.
  test->address = "127.0.0.1:1";
  test->freshAddress = storage.server->Address();
  EXPECT_EQ(Callback(7), 0);
  EXPECT_TRUE(HandleReaches());

  log->calls.clear();  // the same address twice: nothing to apply
  test->address = test->freshAddress;
  EXPECT_EQ(Callback(7), 0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"endpoint", "endpoint(fresh)"}));
}

// Errors as the adapter logs them.
class ErrorRecorder : public Common::TraceLogic {
 public:
  // Listens from construction to destruction, so the recorder has to exist before the first
  // failure a test wants to see.
  ErrorRecorder() { Common::AddTraceLogic(*this); }
  ~ErrorRecorder() override { Common::RemoveTraceLogic(*this); }
  void TraceError(Common::EventLevel level, const Common::Error& error) override {
    // Keeps only the code at the head of the chain; causes are not recorded.
    if (level == Common::EventLevelError) codes.push_back(error.Code());
  }
  void TraceError(const char*, Common::EventLevel level, const Common::Error& error) override {
    TraceError(level, error);
  }
  bool SupportsLevelFiltering() override { return true; }
  std::vector<unsigned int> codes;
};

TEST_F(CallbackFixture, FailuresOfTheStorageBecomeLibraryCodesAndAreLogged) {
  ErrorRecorder errors;
  test->renew = Throws(0x02720133);
  // The registration code 0x02720133 becomes -4 even though the logged error is headed by 0x4000D.
  EXPECT_EQ(Callback(401), -4);
  test->get = Throws(0x4000E);
  // Renew would still throw the error that gives -4, so -38 also shows that this failure is not
  // followed by a forced renewal. Only "not found" is.
  EXPECT_EQ(Callback(8), -38);
  test->failChecks = true;  // not an error of ours: still no exception into the library
  EXPECT_EQ(Callback(404), -PYLON_EIO);
  test->get = [] { return nullptr; };  // nothing to load
  // The storage's null pointer becomes error 0x4001F inside RenewCertificate, and that converts to
  // -30.
  EXPECT_EQ(Callback(8), -30);
  // The renewal's own error heads each chain; the one the test's storage threw with no
  // error of ours is logged as it came.
  EXPECT_EQ(errors.codes, (std::vector<unsigned int>{0x4000D, 0x4000D, 0x4000D}));
}

// Covers both ends of the range and each change of result inside it. 0x0272012C, one below the
// range, and 0x40011 take the general conversion instead.
TEST(GetPylonErrorFromRegServerError, MapsTheFirstRegistrationErrorOfTheChain) {
  struct Case {
    unsigned int code;
    int pylon;
  } cases[] = {{0x0272012D, -29}, {0x0272012E, -29},  {0x0272012F, -400}, {0x02720132, -400}, {0x02720133, -4},
               {0x02720134, -34}, {0x02720135, -301}, {0x02720136, -40},  {0x0272012C, -6},   {0x40011, -8}};
  for (const Case& c : cases) {
    EXPECT_EQ(Quarry::GetPylonErrorFromRegServerError(Common::Error(COMMON_LINE_TAG, c.code)), c.pylon) << c.code;
    Common::Error outer(COMMON_LINE_TAG, 0x4000D);
    outer.AddSuberror(Common::Error(COMMON_LINE_TAG, c.code));
    // Only registration codes are looked up through the wrapper. For others the general conversion
    // gets the whole chain, headed by 0x4000D, so the bare code's result need not hold.
    if (c.code >= 0x0272012D && c.code <= 0x02720136) {
      EXPECT_EQ(Quarry::GetPylonErrorFromRegServerError(outer), c.pylon) << c.code;
    }
  }
}

TEST_F(ClientFixture, BrandIsCheckedBeforeTheStorageIsTouched) {
  NamedStorage storage({}, {"127.0.0.1"});
  struct Case {
    const char* brand;
    unsigned int code;
  } cases[] = {{"", 0}, {"1", 0}, {"9999", 0}, {"0", 0x4000E}, {"10000", 0x4000E}, {"brand", 0x4000E}};
  for (const Case& c : cases) {
    auto log = std::make_shared<StorageLog>();
    Quarry::ClientInfo info;
    info.brand = U16(c.brand);
    EXPECT_EQ(CodeOf([&] { (void)Quarry::Client::Make(info, Storage(storage, log), kSettings); }), c.code) << c.brand;
    // A refused brand leaves the log empty, and an accepted one does not: "9999" passes, "10000"
    // is refused before the first request.
    EXPECT_EQ(log->calls.empty(), c.code != 0) << c.brand;
    // Holds either way: Make has taken the storage over, and an accepted client is a temporary
    // that ends with its statement.
    EXPECT_TRUE(log->destroyed) << c.brand;
  }
  EXPECT_EQ(CodeOf([&] { (void)Quarry::Client::Make(Quarry::ClientInfo(), nullptr, kSettings); }), 0x4001Fu);
}

TEST_F(ClientFixture, EachClientLogsItsEndpointConfiguration) {
  NamedStorage storage({}, {"127.0.0.1"});
  WriteRoots(storage);
  // Picks the configuration lines out of everything logged and checks the level of each on the
  // way.
  auto endpointLines = [] {
    std::vector<std::string> out;
    for (const auto& call : LoggingDouble::Calls())
      if (call.message.rfind("QuarryClient endpoint configuration", 0) == 0) {
        EXPECT_EQ(call.level, 2);
        out.push_back(call.message);
      }
    return out;
  };
  // Drops what earlier tests have logged, since the lines below are compared as a complete list.
  LoggingDouble::Reset();
  Quarry::Settings withProxy = kSettings;
  // A recognisable password, searched for in all logged lines at the end of the test.
  withProxy.proxy = {"proxy.test", 0, "user", "proxy-secret"};
  (void)Quarry::Client::Make(Quarry::EndpointConfig{"storage.test"}, *Load(storage.client), withProxy);
  auto s = Storage(storage, std::make_shared<StorageLog>());
  // These settings show up in the second line: edge.test with 4 connections, one CA file, two CA
  // buffers and no revocation lists. The first client has no edge host, so its address is blank
  // and its count 0.
  s->edge = {"edge.test", 4};
  s->checks.enabled = true;
  s->checks.trustedCaFiles = {caFile};
  s->checks.systemCaBuffers = {storage.ca.pem, otherCa.pem};
  (void)Quarry::Client::Make(Quarry::ClientInfo(), std::move(s), kSettings);
  EXPECT_EQ(endpointLines(),
            (std::vector<std::string>{
                "QuarryClient endpoint configuration Server:storage.test EdgeAddress: MaxConnections:0 Vrex "
                "authorization disabled",
                "QuarryClient endpoint configuration Server:" + storage.server->Address() +
                    " EdgeAddress:edge.test MaxConnections:4 VREX auth CAs:1 systemCAs:2 CRLs:0"}));
  for (const auto& call : LoggingDouble::Calls()) EXPECT_EQ(call.message.find("proxy-secret"), std::string::npos);
}

TEST_F(ClientFixture, SettingsStatisticsAndConnectionInformation) {
  NamedStorage storage({}, {"127.0.0.1"});
  WriteRoots(storage);
  SystemRoots roots(caFile);
  // The two time-outs differ so that a mix-up of the fields would show.
  Quarry::Settings settings{{1234, 5678}, {"proxy.test", 3128, "u", "p"}};
  auto client =
      Quarry::Client::Make(Quarry::EndpointConfig{storage.server->Address()}, *Load(storage.client), settings);
  const Quarry::Settings got = client->GetSettings();
  EXPECT_EQ(got.timeouts.readWriteTimeoutMs, 1234u);
  EXPECT_EQ(got.timeouts.openCloseTimeoutMs, 5678u);
  EXPECT_EQ(got.proxy.host, "proxy.test");
  EXPECT_EQ(got.proxy.port, 3128);
  EXPECT_EQ(got.proxy.password, "p");
  EXPECT_TRUE(client->GetTcpInfo(0).empty());
  EXPECT_TRUE(client->GetTcpInfo(64).empty());  // no connection yet
  EXPECT_EQ(client->GetStats().connects, 0u);
  // Shutting down before there is a connection must not keep the client from connecting
  // afterwards.
  client->Shutdown(Common::Error(COMMON_LINE_TAG, 1));
  ASSERT_TRUE(Reaches(*client));
  EXPECT_EQ(client->GetStats().connects, 1u);
  // A client made with a fixed certificate has nothing to renew, unlike one made with a storage.
  EXPECT_EQ(client->GetStats().renewals, 0u);
  // The argument is an upper limit: 16 gives exactly 16 bytes, and 4096 gives as many as there
  // are, which is more than 16.
  const std::vector<unsigned char> info = client->GetTcpInfo(16);
  EXPECT_EQ(info.size(), 16u);
  EXPECT_GT(client->GetTcpInfo(4096).size(), 16u);
}

TEST_F(ClientFixture, HomeDirectoryWritesAndReadsBackAndOutlivesItsClient) {
  NamedStorage storage({}, {"127.0.0.1"});
  WriteRoots(storage);
  SystemRoots roots(caFile);
  auto client =
      Quarry::Client::Make(Quarry::EndpointConfig{storage.server->Address()}, *Load(storage.client), kSettings);
  // The caller owns the directory and the files opened from it, so each goes into a unique_ptr.
  std::unique_ptr<Quarry::File::Dir> home(client->OpenHome());
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(QuarryTesting::U8(home->FullPath()), "/");
  {
    std::unique_ptr<rio_file> file(home->Create(QuarryTesting::U16("note.txt").c_str(), false, nullptr));
    ASSERT_NE(file, nullptr) << Common::ToStdString(home->StoredError());
    file->Write("hello", 5);
    file->Flush();
    // Write and Flush are called without looking at a result; an error of either would be held by
    // the file and seen here.
    ASSERT_FALSE(file->HasError());
  }
  // The directory must go on working without the client object it came from, so the read below
  // opens the file through it.
  client.reset();
  std::unique_ptr<ri_file> read(home->OpenI(QuarryTesting::U16("note.txt").c_str(), true));
  ASSERT_NE(read, nullptr) << Common::ToStdString(home->StoredError());
  char buffer[16];
  size_t got = 0;
  read->Read(buffer, sizeof buffer, got);
  // Read reports the length in got, here 5 of the 16 bytes asked for. The buffer is not
  // terminated, so the string is built from that length.
  EXPECT_EQ(std::string(buffer, got), "hello");
}

}  // namespace
