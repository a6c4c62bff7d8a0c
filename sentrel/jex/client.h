#pragma once
// The service's client of the local agent: discovery, key-pair sign-in, the access-token
// cache, requests with one replay after a refused token, readiness and unit operations, and
// the verification of user-interface tokens.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/httpx/httpx.h"
#include "sentrel/idp_token/idp_token.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"
#include "sentrel/internal/tokenverify/verifier.h"
#include "sentrel/jex/layout.h"
#include "sentrel/jex/unit_env.h"
#include "sentrel/rsax/rsax.h"

namespace sentrel::jex {

using Duration = httpx::Duration;

// What the agent said about itself: its process id, its base URL and its IPC path.
struct Lookup {
  int64_t pid = 0;
  std::string location;
  std::string ipcPath;
};

// Asks the agent's status over its Unix socket (2 s for the whole request).
Result<Lookup> LookupViaIPC(const std::string& socketPath);
// Over the socket first, else from the service info file of the layout.
Result<Lookup> LookupIn(const std::string& socketPath, const agentfs::Layout& layout);
// LookupIn with the fixed default socket and data folder.
Result<Lookup> LookupDefault();
// The service info file alone.
Result<Lookup> ReadServiceInfo(const std::string& path);
// Its YAML text: httpUrl, ipcPath and pid; other keys are ignored.
Result<Lookup> ParseServiceInfo(std::string_view text);

struct ConnOptions {
  Duration requestTimeout = std::chrono::seconds(30);
};
using Option = std::function<Err(ConnOptions&)>;
Option ClientRequestTimeout(Duration d);
std::string DurationText(Duration d);

struct Credentials {
  std::string clientId;
  std::string clientSecret;
};

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  virtual Result<Credentials> authPerform(const std::string& location, const ConnOptions& opts) const = 0;
};

class Keypair {
 public:
  explicit Keypair(rsax::Keys k) : keys_(std::move(k)) {}
  const std::string& PrivateKey() const { return keys_.PrivatePEM; }
  const std::string& PublicKey() const { return keys_.PublicPEM; }

 private:
  rsax::Keys keys_;
};

Result<Keypair> LoadKeysBytes(std::string privatePem, std::string publicPem);
Result<Keypair> LoadKeysFiles(const std::string& privatePath, const std::string& publicPath);

class AuthKeypair : public AuthMethod {
 public:
  explicit AuthKeypair(Keypair k) : pair_(std::move(k)) {}
  Result<Credentials> authPerform(const std::string& location, const ConnOptions& opts) const override;

 private:
  Keypair pair_;
};

// Loads the agent's shared key pair anew at every sign-in.
class AuthSharedKeypair : public AuthMethod {
 public:
  Result<Credentials> authPerform(const std::string& location, const ConnOptions& opts) const override;
};

// The proof of the sign-in: "Bearer pki.<base64 message>.<base64 signature>", message
// "<unit>:<nonce in lower-case hex>".
Result<std::string> SignInProof(const std::string& privatePem, uint64_t nonce);
// A fresh 63-bit value from the cryptographic random source.
uint64_t SignInNonce();

// The agent refused the token request (401): the credentials are no longer valid. Requests
// fail with it (Is) when no token could be had; the sender then signs in anew.
const Err& ErrTokenRefused();

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // "Bearer <access token>".
  virtual Result<std::string> getBearerToken() = 0;
};

// A request or a reply, or both when the agent refused the token and no new one came.
struct Outcome {
  std::optional<httpx::Response> response;
  Err error;
};

// Reads a reply that carries a result: 200 and a JSON body into `dest`; else an error
// "http error: <status line>[, data: <body>]". The body is consumed.
template <class T>
Err parseResponse(httpx::Response& resp, T& dest);
Err parseResponseStatus(httpx::Response& resp, std::string& body);

struct ServerInfo {
  std::string ID, Location, Version, Build;
};
struct RegistrationInfo {
  std::string Location;
  bool IsCloud = false;
  std::string ClusterID, TenantID, TenantUUID;
};
struct Descriptor {
  ServerInfo Server;
  RegistrationInfo Registration;
};
struct RegOpts {
  bool IsCloud = false;
  std::string Origin, Address, TenantID, ClusterID;
};
struct UnregOpts {
  bool IgnoreNetworkErrors = false;
};
class FwdAuthMethod {
 public:
  virtual ~FwdAuthMethod() = default;
  virtual std::string authHeader() const = 0;
  virtual bool ownClient() const { return false; }
};
// The unit's own client: Unregister sends no forwarded header for it.
class AuthOAuth2OwnClient : public FwdAuthMethod {
 public:
  explicit AuthOAuth2OwnClient(std::string value = "") : value_(std::move(value)) {}
  std::string authHeader() const override { return value_; }
  bool ownClient() const override { return true; }

 private:
  std::string value_;
};

class Client : public tokenverify::TokenVerifier {
 public:
  struct AuthBundle {
    std::shared_ptr<TokenProvider> prov;
    std::shared_ptr<idp_token::Parser> pars;
    std::mutex mx;
    std::string lastToken;
  };

  Client() = default;
  Client(std::shared_ptr<httpx::Client> http, httpx::Url url, std::shared_ptr<AuthBundle> auth)
      : http_(std::move(http)), url_(std::move(url)), auth_(std::move(auth)) {}

  Outcome RoundTrip(httpx::Request req) const;
  Outcome httpDo(const std::string& method, const std::string& path, httpx::BodyPtr body) const;
  Outcome GET(const std::string& path) const { return httpDo("GET", path, nullptr); }
  Outcome DELETE(const std::string& path) const { return httpDo("DELETE", path, nullptr); }
  Outcome POST(const std::string& path, httpx::BodyPtr body) const { return httpDo("POST", path, std::move(body)); }
  Outcome PUT(const std::string& path, httpx::BodyPtr body) const { return httpDo("PUT", path, std::move(body)); }
  Outcome PATCH(const std::string& path, httpx::BodyPtr body) const { return httpDo("PATCH", path, std::move(body)); }
  Client WithHeaders(const httpx::Headers& h) const;

  Err NotifyReady(const std::string& host, int port) const;
  Err SendPublicKey(const std::string& key) const;
  Err Ping() const;
  Result<Descriptor> Describe() const;
  Err Register(const FwdAuthMethod* method, const RegOpts& opts) const;
  Err Unregister(const FwdAuthMethod* method, const UnregOpts& opts) const;

  // A fresh authorization value, asked of the agent on every call; the cache is untouched.
  Result<std::string> AuthToken() const;

  Result<tokenverify::ScopeVerifyStatus> VerifyToken(std::string_view authorization,
                                                     const tokenverify::ScopeCallback& cb) override;
  Result<tokenverify::ScopeVerifyStatus> VerifyTokenArrived(std::string_view authorization,
                                                            const tokenverify::ScopeCallback& cb,
                                                            std::chrono::steady_clock::time_point arrived) override;
  std::optional<Result<tokenverify::ScopeVerifyStatus>> TryVerifyToken(std::string_view authorization,
                                                                       const tokenverify::ScopeCallback& cb) override;

  const httpx::Url& url() const { return url_; }
  const httpx::Headers& headers() const { return headers_; }

 private:
  Result<std::string> tokenForRequest() const;
  std::shared_ptr<httpx::Client> http_;
  httpx::Headers headers_;
  httpx::Url url_;
  std::shared_ptr<AuthBundle> auth_;
};

// Signs in to the agent at `location` (looked up when empty) and returns a ready client.
Result<Client> Connect(std::string location, std::shared_ptr<const AuthMethod> method,
                       const std::vector<Option>& opts = {});

// The User-Agent of agent requests: the unit name, or "jex-go/1.0".
std::string UserAgent();

// ---- implementation of the template ----
template <class T>
Err parseResponse(httpx::Response& resp, T& dest) {
  std::string body;
  if (Err e = parseResponseStatus(resp, body)) return e;
  return jsonx::DecodeInto(body, dest);
}

}  // namespace sentrel::jex
