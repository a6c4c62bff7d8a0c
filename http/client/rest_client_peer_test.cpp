// The REST client and the transports against the cloud platform's peer, and the pieces of a
// request on their own.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/common/cancel.h"
#include "core/common/error.h"
#include "core/common/testing/logging_double.h"
#include "core/common/testing/scoped_env.h"
#include "http/client/rest_client.h"
#include "http/client/transport.h"
#include "testpeers/account_service/test_certificates.h"
#include "testpeers/cloud_platform/cloud_platform.h"

namespace Ostro::Http {
namespace {

namespace peer = testpeers::cloud_platform;

Common::String U(const std::string& s) { return Common::ToString(s); }

// Runs call and returns a copy of the Common::Error it throws. If nothing is thrown the test is
// marked as failed but goes on with a default error; exceptions of other types pass through.
Common::Error Caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Common::Error();
}

// Compares the whole line including its case, which lets a test tell "authorization: x" from
// "Authorization: x".
bool HasHeader(const peer::Recorded& r, const std::string& line) {
  for (const auto& h : r.headerLines) {
    if (h == line) return true;
  }
  return false;
}

TEST(RestRequestPieces, VariablesQueryAndMultipartNames) {
  // Given with b first, to show that the output follows the map's order by name.
  const Request::Map vars = {{U("b"), U("x y")}, {U("a"), U("1")}};
  EXPECT_EQ(EncodeVariables(vars), "a=1&b=x%20y");
  EXPECT_EQ(AppendQuery("http://h/p", "a=1"), "http://h/p?a=1");
  // An address that has a query already gets the parameters joined with '&'.
  EXPECT_EQ(AppendQuery("http://h/p?x=2", "a=1"), "http://h/p?x=2&a=1");
  const std::string multipart =
      PrepareContentForMultipart({{U("my file"), U("v")}, {U("a\"b"), U("w")}, {U(""), U("e")}}, U("BOUND"));
  // The parts come sorted: the empty name, then a"b, then my file. The empty name and the one with
  // a space get the extended form, while the quote is merely escaped.
  EXPECT_EQ(multipart,
            "--BOUND\r\nContent-Disposition: form-data; name=\"\"; name*=utf-8''\r\n"
            "Content-Type: text/plain\r\n\r\ne\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n"
            "Content-Type: text/plain\r\n\r\nw\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"my\"; name*=utf-8''my%20file\r\n"
            "Content-Type: text/plain\r\n\r\nv\r\n--BOUND--");
  EXPECT_EQ(PrepareContentForMultipart({}, U("B")), "--B--");
}

TEST(RestRequestPieces, TraceLeavesCredentialsAndTlsDataOut) {
  // Mixes upper and lower case in the names, as the match must ignore case, and puts harmless
  // lines around them that must come through unchanged.
  const std::string block =
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc.def\r\n"
      "proxy-authorization: Basic dXNlcg==\r\nCookie: session=42\r\nAccept: */*\r\n\r\n";
  const std::string traced = TraceText(CURLINFO_HEADER_OUT, block.data(), block.size());
  EXPECT_EQ(traced,
            "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: ****\r\nproxy-authorization: ****\r\n"
            "Cookie: ****\r\nAccept: */*\r\n\r\n");
  // Holds the word Cookie, but its colon is at 15 and not 6, so the line is not masked.
  const std::string in = "Set-Cookie-Like: x\r\n";
  EXPECT_EQ(TraceText(CURLINFO_HEADER_IN, in.data(), in.size()), in);
  const char tls[] = "\x16\x03\x01secret";
  EXPECT_EQ(TraceText(CURLINFO_SSL_DATA_OUT, tls, sizeof tls - 1), "");
  EXPECT_EQ(TraceText(CURLINFO_SSL_DATA_IN, tls, sizeof tls - 1), "");
  // The size passed is 5, so it is the inner zero byte that ends the text, not the length.
  const char cut[] = "ab\0cd";
  EXPECT_EQ(TraceText(CURLINFO_TEXT, cut, 5), "ab");
}

TEST(RestRequestPieces, CheckErrorByStatus) {
  CheckError(200, "/x", "");
  // 299 is the last status that returns; the 302 below shows that redirects already throw.
  CheckError(299, "/x", "");
  Common::Error e = Caught([] { CheckError(404, "/api/x", ""); });
  EXPECT_EQ(e.Code(), kRequestFailed);
  EXPECT_EQ(Common::ToStdString(e.Text()), "Request to /api/x failed, response code : 404");
  // A 4xx status has no cause attached, unlike the 502 further down.
  EXPECT_TRUE(e.Cause().IsSuccess());
  e = Caught([] { CheckError(302, "/x", ""); });
  EXPECT_EQ(e.Code(), kRequestFailed);
  e = Caught([] { CheckError(502, "/x", "oops"); });
  EXPECT_EQ(Common::ToStdString(e.Text()), "Request to /x failed, response code : 502, body : oops");
  EXPECT_EQ(e.Cause().Code(), kServerError);
  EXPECT_EQ(Caught([] { CheckError(401, "/x", ""); }).Code(), kNotAuthorized);
  // The marker in the body makes the difference: the same 503 without it, on the next line, is a
  // plain request failure.
  EXPECT_EQ(Caught([] { CheckError(503, "/x", "{AGENT_NOT_REGISTERED}"); }).Code(), kNotAuthorized);
  EXPECT_EQ(Caught([] { CheckError(503, "/x", ""); }).Code(), kRequestFailed);
}

using CommonTesting::ScopedEnv;

// The platform over TLS, as the product reaches it, with a certificate from the test CA that
// SSL_CERT_FILE names.
class RestPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log double is reached through static calls and so shared between tests;
    // AuthorizingLayersAndTheLogHoldsNoToken searches all its recorded calls.
    LoggingDouble::Reset();
    peer::Options options;
    options.acceptedTokens = {kToken};
    options.certPem = certificates_.Good().certPem;
    options.keyPem = certificates_.Good().keyPem;
    platform_ = std::make_unique<peer::CloudPlatform>(options);
    // rfind with position 0 is a prefix test. Over plain HTTP the certificate cases would prove
    // nothing, so the set-up stops here.
    ASSERT_EQ(platform_->BaseUrl().rfind("https://", 0), 0u);
  }
  static constexpr const char* kToken = "header.payload.signature";
  // Must stay declared before caFile_, whose initializer asks it for the CA's path: members are
  // built in the order of their declaration.
  testpeers::account_service::TestCertificates certificates_;
  ScopedEnv caFile_{"SSL_CERT_FILE", certificates_.CaFile().c_str()};
  ScopedEnv caFolder_{"SSL_CERT_DIR", nullptr};
  std::unique_ptr<peer::CloudPlatform> platform_;
};

// A folder of trusted roots as OpenSSL looks them up: the CA under its subject hash.
std::string HashedCaFolder(const std::string& caFile, const std::string& folder) {
  // OpenSSL finds a root in a folder by file name: the subject's hash as eight hex digits, then
  // ".0" for the first certificate with that hash. If the CA can't be read the folder is returned
  // without it, and the test that relies on it fails at its request.
  std::filesystem::create_directories(folder);
  FILE* in = std::fopen(caFile.c_str(), "r");
  if (in == nullptr) return folder;
  X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (ca == nullptr) return folder;
  char name[16];
  // Eight digits, ".0" and the terminating zero take 11 of the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  // copy_file throws when the target already exists, so a folder can be filled only once.
  std::filesystem::copy_file(caFile, folder + "/" + name);
  return folder;
}

TEST_F(RestPeer, QueryVariablesAreJoinedToAnExistingQuery) {
  const std::unique_ptr<RestClient> client = CreateRestClient(30000, "rest-client");
  // Scripted under the complete target as it should arrive: the URL's own query first, then the
  // variables sorted by name.
  platform_->Script("/q?x=2&a=1&b=x%20y", {200, "done", -1});
  Request::Ptr request = CreateRequest(platform_->BaseUrl() + "/q?x=2", GET, "");
  request->SetVar(U("b"), U("x y"));
  request->SetVar(U("a"), U("1"));
  const Response response = client->PerformRequest(std::move(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  const auto sent = platform_->Requests().back();
  EXPECT_EQ(sent.target, "/q?x=2&a=1&b=x%20y");
  // The encoded variables moved into the URL, so nothing may be left to send as a body.
  EXPECT_TRUE(sent.body.empty());
  EXPECT_TRUE(HasHeader(sent, "User-Agent: ZentrikRestClient"));
  // Variables in the query layout add no Accept line of the client's own.
  for (const auto& h : sent.headerLines) EXPECT_NE(h.rfind("Accept: application", 0), 0u) << h;
}

TEST_F(RestPeer, BodiesAcceptLinesAndMethods) {
  const std::unique_ptr<RestClient> client = CreateRestClient(30000, "rest-client");
  platform_->Script("/p", {201, "", -1});
  (void)client->PerformRequest(CreateRequest(platform_->BaseUrl() + "/p", POST, "{\"k\":1}"));
  auto sent = platform_->Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "{\"k\":1}");
  // A body without variables selects the JSON type, even though POST resolves to the form layout.
  EXPECT_TRUE(HasHeader(sent, "Accept: application/json"));

  Request::Ptr form = CreateRequest(platform_->BaseUrl() + "/p", POST, "");
  form->SetVar(U("a"), U("b c"));
  (void)client->PerformRequest(std::move(form));
  sent = platform_->Requests().back();
  // The request's body is empty, so the content is the encoded variable alone.
  EXPECT_EQ(sent.body, "a=b%20c");
  EXPECT_TRUE(HasHeader(sent, "Accept: application/x-www-form-urlencoded"));

  // Only POST and PUT send a body.
  const Transport::UniquePtr transport = CreateHttpTransport(platform_->BaseUrl(), 30000);
  (void)transport->Delete({"/p", {}, "dropped"});
  sent = platform_->Requests().back();
  EXPECT_EQ(sent.method, "DELETE");
  // The text "dropped" was handed to Delete but must not reach the platform; the Put after it
  // sends its body.
  EXPECT_TRUE(sent.body.empty());
  (void)transport->Put({"/p", {}, "kept"});
  EXPECT_EQ(platform_->Requests().back().body, "kept");
  // A 4xx answer is a result, not a failure.
  EXPECT_EQ(transport->Get({"/nothing", {}, ""}).status, 401);
}

TEST_F(RestPeer, AuthorizingLayersAndTheLogHoldsNoToken) {
  // Two nested layers, each adding one header. The caller also passes an Authorization header of
  // its own to see which value wins.
  Transport::UniquePtr inner = WrapWithAuthorizingTransport(CreateHttpTransport(platform_->BaseUrl(), 30000),
                                                            {"Authorization", std::string("Bearer ") + kToken});
  const Transport::UniquePtr outer = WrapWithAuthorizingTransport(std::move(inner), {"X-Outer", "1"});
  platform_->Script("/h", {200, "{}", -1});
  const TransportResult result =
      outer->Get({"/h", {{"Authorization", "Bearer caller"}, {"authorization", "other-case"}}, ""});
  EXPECT_EQ(result.status, 200);
  const auto sent = platform_->Requests().back();
  EXPECT_TRUE(sent.authorized);
  // Header names are case-sensitive map keys, so the caller's lower-case entry is a separate
  // header and is still sent, while the one spelled exactly like the layer's loses its value to
  // the layer.
  EXPECT_TRUE(HasHeader(sent, "authorization: other-case"));
  EXPECT_TRUE(HasHeader(sent, "X-Outer: 1"));
  EXPECT_FALSE(HasHeader(sent, "Authorization: Bearer caller"));
  bool traced = false;
  for (const auto& call : LoggingDouble::Calls()) {
    // Checked for every recorded call on all channels, not just for the client's own trace.
    EXPECT_EQ(call.message.find(kToken), std::string::npos) << call.message;
    if (call.channel == "rest-client" && call.message.find("Authorization: ****") != std::string::npos) traced = true;
  }
  // Without this the search for the token would also succeed if nothing had been traced at all.
  EXPECT_TRUE(traced);
}

TEST_F(RestPeer, TransferFailures) {
  const std::unique_ptr<RestClient> client = CreateRestClient(5000, "rest-client");
  // Nothing listens there any more.
  const int port = platform_->Port();
  // Stopped only after the port was read, so the request below goes to a port that was in use a
  // moment ago and now refuses the connection.
  platform_->Stop();
  Common::Error e = Caught(
      [&] { (void)client->PerformRequest(CreateRequest("http://127.0.0.1:" + std::to_string(port) + "/x", GET, "")); });
  EXPECT_EQ(e.Code(), kRequestFailed);
  // The top-level name "invalid" is reserved and does not resolve, so this tests the mapping to
  // kHostNotResolved.
  e = Caught([&] { (void)client->PerformRequest(CreateRequest("http://no-such-host.invalid/x", GET, "")); });
  EXPECT_EQ(e.Code(), kHostNotResolved);

  // An HTTPS platform whose certificate nobody trusts.
  peer::Options options;
  options.certPem = certificates_.Untrusted().certPem;
  options.keyPem = certificates_.Untrusted().keyPem;
  peer::CloudPlatform untrusted(options);
  e = Caught([&] { (void)client->PerformRequest(CreateRequest(untrusted.BaseUrl() + "/x", GET, "")); });
  EXPECT_EQ(e.Code(), kRequestFailed);
  // The handshake fails before any HTTP is sent, so the platform must not have recorded a request.
  EXPECT_TRUE(untrusted.Requests().empty());

  // A URL libcurl cannot parse leaves its error buffer empty: the code's own text stands in.
  e = Caught([&] { (void)client->PerformRequest(CreateRequest("http://[::1/x", GET, "")); });
  EXPECT_EQ(e.Code(), kRequestFailed);
  // The bracket in the URL is never closed. The expected text is the one PerformRequest takes from
  // curl_easy_strerror when the exception's own text is empty.
  EXPECT_EQ(Common::ToStdString(e.Text()), curl_easy_strerror(CURLE_URL_MALFORMAT));
}

// A look-up the platform took and never answers ends within about a second of the process's
// cancel, not at its time-out, as cancelled; once the cancel is cleared the handle serves again.
TEST_F(RestPeer, ProcessCancelAbortsALookUpInFlight) {
  const std::unique_ptr<RestClient> client = CreateRestClient(30000, "rest-client");
  // The rule holds the answer back for one request, so the transfer is still waiting when the
  // cancel arrives.
  peer::Rule hang;
  hang.hang = true;
  hang.times = 1;
  platform_->Script("/slow", hang);
  // The cancel flag belongs to the whole process; one left set would abort the request before the
  // test's own cancel.
  Common::Cancel::Clear();
  // Waits up to 200 times 10 ms for the request to arrive, then 200 ms more, so that the cancel
  // hits a transfer in flight and not one still connecting.
  std::thread requester([this] {
    for (int i = 0; i < 200 && platform_->Requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Common::Cancel::Request();
  });
  const auto start = std::chrono::steady_clock::now();
  const Common::Error e =
      Caught([&] { (void)client->PerformRequest(CreateRequest(platform_->BaseUrl() + "/slow", GET, "")); });
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: ASSERT_EQ below may leave the test early, and destroying a
  // thread that is still joinable ends the process.
  requester.join();
  // Cleared for the second request below and for later tests in the same process.
  Common::Cancel::Clear();
  EXPECT_EQ(e.Code(), kCancelled);
  EXPECT_EQ(Common::ToStdString(e.Text()), Common::Cancel::kCancelledText);
  // Leaves room for about 2 s of waiting for arrival, 0.2 s of pause and 1 s until libcurl's next
  // progress call, and is still far below the 30 s time-out.
  EXPECT_LT(took, std::chrono::seconds(4));
  // One recorded request shows that the client does not retry after a cancel.
  ASSERT_EQ(platform_->Requests().size(), 1u);

  platform_->Script("/slow", {200, "late", -1});
  Response response;
  // The aborted handle never went back to the pool, so Take makes a new one; the call shows that
  // the client itself stays usable.
  EXPECT_NO_THROW(response = client->PerformRequest(CreateRequest(platform_->BaseUrl() + "/slow", GET, "")));
  EXPECT_EQ(response.body, "late");
}

// The roots the environment names are the ones trusted, as a file or as a hashed folder; the
// platform's certificate is checked either way, and without them the test CA is a stranger.
TEST_F(RestPeer, TrustedRootsComeFromTheEnvironment) {
  const std::string folder = HashedCaFolder(certificates_.CaFile(), certificates_.Folder() + "/hashed");
  // An absent value is passed to ScopedEnv as null, which is kept apart from the empty string of
  // the last case.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE names the test CA", certificates_.CaFile(), std::nullopt, true},
      {"SSL_CERT_DIR holds the test CA", std::nullopt, folder, true},
      {"neither: the system's roots only", std::nullopt, std::nullopt, false},
      {"an empty SSL_CERT_FILE counts as none", std::string(), std::nullopt, false},
  };
  platform_->Script("/roots", {200, "ok", -1});
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.file ? c.file->c_str() : nullptr);
    ScopedEnv dir("SSL_CERT_DIR", c.dir ? c.dir->c_str() : nullptr);
    // A new client for each case starts with an empty pool, so no connection opened under an
    // earlier case's roots can be reused.
    const std::unique_ptr<RestClient> client = CreateRestClient(10000, "rest-client");
    // The platform serves all cases and its list keeps growing, so the refused ones compare with
    // the count taken here.
    const size_t before = platform_->Requests().size();
    if (c.trusted) {
      Response response;
      EXPECT_NO_THROW(response = client->PerformRequest(CreateRequest(platform_->BaseUrl() + "/roots", GET, "")))
          << c.name;
      EXPECT_EQ(response.body, "ok") << c.name;
    } else {
      const Common::Error e =
          Caught([&] { (void)client->PerformRequest(CreateRequest(platform_->BaseUrl() + "/roots", GET, "")); });
      EXPECT_EQ(e.Code(), kRequestFailed) << c.name;
      // kRequestFailed alone would also fit a refused connection; the word in libcurl's message
      // ties the failure to the certificate check.
      EXPECT_NE(Common::ToStdString(e.Text()).find("certificate"), std::string::npos) << c.name;
      EXPECT_EQ(platform_->Requests().size(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace Ostro::Http
