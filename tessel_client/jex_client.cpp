/*
 * Signs in to the local agent, keeps the resulting client id, secret and access token, and runs
 * the agent's API calls with retries. Each API call builds its request inside an attempt that
 * reads the current token, so the recovery layers can repeat it: a connection error triggers a
 * reconnection, a 401 triggers a token refresh. A sign-in also records its mode and inputs, which
 * Reconnect replays later. Credentials and sign-in details have separate mutexes, neither held
 * during a request, because the request paths take them again.
 */
#include "tessel_client/jex_client.h"

#include "tessel_client/error_codes.h"
#include "tessel_client/jex_error.h"
#include "tessel_client/key_pair.h"
#include "tessel_client/log.h"
#include "tessel_client/reply_errors.h"
#include "tessel_client/retry.h"
#include "tessel_client/settings.h"

namespace tessel {

namespace {

// Guards required arguments: a null becomes a kNullPointer error before it can reach a
// std::string, whose construction from null is undefined. Optional arguments go through OrEmpty
// instead.
const char* Need(const char* text) {
  if (!text) throw JexErrorException(kNullPointer, "");
  return text;
}
std::string OrEmpty(const char* text) { return text ? text : ""; }

// Frees a key pair on every way out of a scope, including an exception from a request made while
// the pair is in use.
struct KeyPairOwner {
  jex_keypair_t* pair = nullptr;
  ~KeyPairOwner() { DeleteKeyPair(pair); }
};

}  // namespace

JexClient::JexClient(std::shared_ptr<JexConnection> connection) : connection_(std::move(connection)) {}

JexClient::~JexClient() { DeleteKeyPair(info_.keyPair); }

// Returns a copy so that callers can send requests without holding the lock, and id and secret
// come from the same sign-in.
JexClient::OAuthData JexClient::Credentials() const {
  std::lock_guard lk(credentialsMu_);
  return credentials_;
}

uint32_t JexClient::ConnectedMode() const {
  std::lock_guard lk(infoMu_);
  return info_.mode;
}

void JexClient::ParseClientAndSecret(const std::string& reply) {
  // Parsed before the lock is taken, so a reply that cannot be parsed throws and leaves the
  // earlier credentials in place.
  ClientCredentials c = ParseClientCredentials(reply);
  std::lock_guard lk(credentialsMu_);
  credentials_ = {std::move(c.clientId), std::move(c.clientSecret)};
}

// --- connecting ---

void JexClient::ConnectSSO() {
  ParseClientAndSecret(PerformWithRetries(CreateSsoClientRequest()));
  // The mode is recorded only after this succeeds. On a first sign-in it is still kNotConnected
  // here, so a rejected client id is reported to the caller and does not start a reconnection.
  RefreshToken();
  std::lock_guard lk(infoMu_);
  info_.mode = kSso;
}

void JexClient::ConnectBasic(const std::string& user, const std::string& password) {
  // A 401 to this request makes WithRetries refresh the token. On a client that has no credentials
  // yet, that refresh throws kBadCredentials, which is what the caller then sees.
  ParseClientAndSecret(PerformWithRetries(CreateBasicClientRequest(user, password)));
  RefreshToken();
  std::lock_guard lk(infoMu_);
  info_.mode = kBasic;
  info_.basicUser = user;
  info_.basicPassword = password;
}

void JexClient::ConnectToken(const std::string& token) {
  ParseClientAndSecret(PerformWithRetries(CreateTokenClientRequest(token)));
  RefreshToken();
  std::lock_guard lk(infoMu_);
  info_.mode = kToken;
  info_.token = token;
}

void JexClient::ConnectOAuth2(const std::string& client_id, const std::string& client_secret) {
  // The caller's id and secret are tried before they are stored. On a client not yet connected, a
  // rejection throws here and leaves both stores untouched.
  RefreshToken(OAuthData{client_id, client_secret}, "");
  {
    std::lock_guard lk(credentialsMu_);
    credentials_ = {client_id, client_secret};
  }
  std::lock_guard lk(infoMu_);
  info_.mode = kOAuth2;
  info_.oauthId = client_id;
  info_.oauthSecret = client_secret;
}

void JexClient::ConnectKeyPair(const jex_keypair_t* pair) {
  KeyPairOwner loaded;
  const jex_keypair_t* use = pair;
  if (!use) {
    // The agent's shared pair, from its temporary folder; read anew on every connect.
    loaded.pair = LoadKeysFromDir(GetTempPath(PerformWithRetries(CreateEnvRequest())));
    use = loaded.pair;
  }
  ParseClientAndSecret(PerformWithRetries(CreateKeyPairClientRequest(PrepareAuthStringForPkiAuth(use))));
  {
    // The lock ends with this block because RefreshToken below may call ConnectedMode, which takes
    // the same non-recursive mutex.
    std::lock_guard lk(infoMu_);
    info_.mode = kKeyPair;
  }
  RefreshToken();
  if (pair) {
    // The client keeps its own copy, since the caller's pair need not outlive the call. The copy
    // is made before the old pair is deleted, so a failure to copy loses nothing.
    jex_keypair_t* copy = CopyKeyPair(pair);
    std::lock_guard lk(infoMu_);
    DeleteKeyPair(info_.keyPair);
    info_.keyPair = copy;
  }
}

// Finds the agent again and repeats the recorded sign-in. The location comes first because the
// sign-in requests travel over the same connection object.
void JexClient::Reconnect() {
  // The Connect methods called below use the same request paths that start reconnections, so a
  // nested attempt is stopped here with an error instead of recursing. The throw comes before
  // ClearFlag exists, so the refused call does not clear the flag of the running one.
  if (reconnecting_.exchange(true)) throw JexErrorException(kInternalError, "reentrant reconnection attempt");
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag = false; }
  } clear{reconnecting_};

  RetryPolicy policy = GlobalSettings.defaultRetryPolicy;
  WithRetries([this] { connection_->RefreshLocation(); }, &policy);

  ConnectionInfo info;
  KeyPairOwner pair;
  {
    // The sign-in data is copied out and the lock released before any Connect method runs, as
    // those methods lock infoMu_ themselves.
    std::lock_guard lk(infoMu_);
    info.mode = info_.mode;
    info.basicUser = info_.basicUser;
    info.basicPassword = info_.basicPassword;
    info.oauthId = info_.oauthId;
    info.oauthSecret = info_.oauthSecret;
    // A private copy, because ConnectKeyPair deletes the stored pair when it replaces it.
    pair.pair = CopyKeyPair(info_.keyPair);
  }
  switch (info.mode) {
    case kNotConnected:
      throw JexErrorException(kInternalError, "reconnection for not connected client is impossible");
    case kSso:
      ConnectSSO();
      break;
    case kBasic:
      ConnectBasic(info.basicUser, info.basicPassword);
      break;
    case kToken:
      break;  // a caller's token is not presented twice; the fresh location is all
    case kOAuth2:
      ConnectOAuth2(info.oauthId, info.oauthSecret);
      break;
    case kKeyPair:
      ConnectKeyPair(pair.pair);
      break;
    default:
      break;
  }
}

// --- tokens ---

std::string JexClient::RefreshToken() { return RefreshToken(OAuthData{}, ""); }

// Requests an access token, stores it for later calls and returns it. An empty client id in data
// selects the stored credentials. An error is answered with at most one further token request from
// this call.
std::string JexClient::RefreshToken(const OAuthData& data, const std::string& scope) {
  OAuthData use = data.clientId.empty() ? Credentials() : data;
  if (use.clientId.empty() || use.clientSecret.empty()) throw JexErrorException(kBadCredentials, "");
  const JexRequest request = CreateTokenRequest(use.clientId, use.clientSecret, scope);
  std::string body;
  try {
    body = connection_->Perform(request);
  } catch (const JexErrorException& e) {
    // Once a sign-in is recorded, a rejected client id means the credentials have gone stale.
    // Reconnect runs the sign-in again, and if its own token request is rejected too, the reentry
    // check ends the chain.
    if (IsInvalidClient(e) && ConnectedMode() != kNotConnected) {
      Log(kLogWarning,
          "token request failed with 401. Client Id and Secret are expired or not valid. "
          "Trying to reconnect...");
      Reconnect();
      Log(kLogInfo, "reconnected, now repeat a token's request..");
      // Read again because the reconnection may have replaced the id and secret; the request built
      // above still carries the old ones.
      OAuthData fresh = Credentials();
      body = connection_->Perform(CreateTokenRequest(fresh.clientId, fresh.clientSecret, scope));
      Log(kLogInfo, "new token has been received");
    } else if (e.Code() == kProtocolError) {
      Log(kLogWarning, "token request failed with unsupported protocol error. Try again...");
      body = connection_->Perform(request);
    } else {
      throw;
    }
  }
  // Parsing precedes storing, so a malformed reply throws and the previous token stays in use.
  OAuth2Token token = ParseToken(body);
  SetToken(token);
  return token.accessToken;
}

// Asks the agent for a new token on each call instead of handing out the stored one.
void JexClient::GetAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) {
  OAuthData creds = Credentials();
  if (creds.clientId.empty() || creds.clientSecret.empty()) throw JexErrorException(kBadCredentials, "");
  CopyStringToBuffer(RefreshToken(creds, OrEmpty(scope)), buffer, size, needed);
}

void JexClient::GetGlobalAuthToken(char* buffer, const char* scope, uint64_t size, uint64_t* needed) {
  const std::string s = OrEmpty(scope);
  std::string body;
  // The token is read inside the attempt, so the second round after the refresh sends the new one.
  auto attempt = [&] { body = connection_->Perform(CreateGlobalTokenRequest(GetToken(), s)); };
  RetryPolicy policy = GetRetryPolicy(nullptr);
  try {
    WithRetries(attempt, &policy);
  } catch (const JexErrorException& e) {
    // WithRetries already refreshes the token on a 401; this adds the same remedy for a 400, with
    // a second full retry budget. Any other status goes straight to the caller.
    if (e.HttpStatus() != 400) throw;
    Log(kLogWarning, std::string("failed to perform request: Bad Request (400). ") + e.what());
    Log(kLogWarning, "refreshing token and trying one more time...");
    RefreshToken();
    WithRetries(attempt, &policy);
  }
  CopyStringToBuffer(ParseToken(body).accessToken, buffer, size, needed);
}

void JexClient::GetOAuthId(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(Credentials().clientId, buffer, size, needed);
}

void JexClient::GetOAuthSecret(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(Credentials().clientSecret, buffer, size, needed);
}

void JexClient::VerifyAuthToken(const char* token, uint64_t length, ScopeCallback callback, void* user) {
  // Null is accepted only with length 0 and then means an empty token; null with length 5 throws.
  if (!token && length) throw JexErrorException(kNullPointer, "");
  const std::string text(token ? token : "", token ? length : 0);
  RetryPolicy policy = GetRetryPolicy(nullptr);
  // The qualifier is needed because the member of the same name hides the free function.
  WithRetries([&] { tessel::VerifyAuthToken(*connection_, GetToken(), text, callback, user); }, &policy);
}

// --- request execution ---

std::function<void()> JexClient::WithReconnect(const std::function<void()>& operation) {
  // The requests of a running reconnection are not wrapped again.
  if (reconnecting_) return operation;
  // The operation is captured by value because the returned function can outlive the argument.
  return [this, operation] {
    try {
      operation();
    } catch (const JexErrorException& e) {
      if (e.Code() != kConnectionError) throw;
      if (ConnectedMode() == kNotConnected) {
        Log(kLogWarning, "can't reconnect because client is still not connected");
        throw;
      }
      Log(kLogWarning, "reconnecting to tessel after connection error");
      // If this throws, its error replaces the connection error that led here.
      Reconnect();
      throw;  // the retry engine decides whether to try again
    }
  };
}

// Runs an operation with three kinds of recovery: repeats under the policy, reconnection between
// them, and one token refresh after a final 401. The operation may thus run several times and
// should read the token itself each time. A null policy selects the client's own.
void JexClient::WithRetries(const std::function<void()>& operation, const RetryPolicy* policy) {
  if (!connection_) throw JexErrorException(kConnectionError, "client is not connected");
  const RetryPolicy use = policy ? *policy : GetRetryPolicy(nullptr);
  try {
    tessel::WithRetries(WithReconnect(operation), use, Pauses());
  } catch (const JexErrorException& e) {
    // A 401 that counts as a dependency's error is passed on, without a refresh of this client's
    // token.
    if (e.HttpStatus() != 401 || e.IsTesselDependencyError()) throw;
    Log(kLogWarning, "refreshing token and try one more time...");
    RefreshToken();
    // This last run is outside the retry engine and the reconnect wrapper, so any failure goes
    // directly to the caller.
    operation();
  }
}

// For requests that are complete beforehand and carry no token from this client, such as sign-in
// and environment queries. A repeat sends the identical request, unlike Call, which builds a new
// one per attempt.
std::string JexClient::PerformWithRetries(const JexRequest& request) {
  std::string body;
  RetryPolicy policy = GetRetryPolicy(nullptr);
  WithRetries([&] { body = connection_->Perform(request); }, &policy);
  return body;
}

std::string JexClient::Call(const std::function<JexRequest(const std::string& token)>& build) {
  std::string body;
  RetryPolicy policy = GetRetryPolicy(nullptr);
  WithRetries([&] { body = connection_->Perform(build(GetToken())); }, &policy);
  return body;
}

// Sends a caller's request and hands back failure statuses as responses. A 503 that outlasts the
// retries yields a response with status 503, unless throw_agent_errors is set and IsErrorToThrow
// picks that error. Without an HTTP status there is nothing to return, so the error is thrown.
void JexClient::HttpRoundtrip(const jex_http_request_t* request, jex_http_response_t** response,
                              uint8_t throw_agent_errors) {
  if (!request || !response) throw JexErrorException(kNullPointer, "");
  const JexRequest& original = request->request;
  const bool addAuth = AuthHeaderIsNotSet(request);
  // The method comparison is case-sensitive: "POST" can get the header, "post" does not.
  const bool addExpect = (original.method == "PUT" || original.method == "POST") && ExpectHeaderIsNotSet(request);
  JexResponse stored;
  auto attempt = [&] {
    jex_http_request_t copy;
    const JexRequest* use = &original;
    if (addAuth || addExpect) {
      // The caller's request is never changed: additions go on a copy.
      copy.request = original;
      if (addAuth) {
        Log(kLogDebug, "auth header is not present and will be added automatically");
        // Done per attempt, so a repeat after a refresh carries the new token. A caller's own
        // Authorization header is sent unchanged each time.
        HttpRequestSetHeader(&copy, "Authorization", "Bearer " + GetToken());
      }
      if (addExpect) {
        Log(kLogDebug, "Expect header has to be present and will be added automatically");
        HttpRequestSetHeader(&copy, "Expect", "");
      }
      use = &copy.request;
    }
    // Stored before the check below throws, so that the last failed response is still at hand when
    // the error is swallowed. The throw is what lets WithRetries see the failure.
    stored = connection_->PerformNoAnalyze(*use);
    stored.ThrowIfFailed();
  };
  RetryPolicy policy = GetRetryPolicy(&original);
  try {
    WithRetries(attempt, &policy);
  } catch (const JexErrorException& e) {
    if (e.HttpStatus() == 0) throw;
    if (throw_agent_errors && IsErrorToThrow(e)) throw;
  }
  *response = new jex_http_response_t{stored};
}

// A running call is either in a transfer or in a pause between retries, so both are ended.
void JexClient::AbortAll() {
  if (connection_) connection_->AbortRunningRequests();
  Pauses().CancelAll();
}

// --- agent API ---

void JexClient::Ping() { Call(CreateStatusRequest); }

// The operation's reply body is dropped; success means no exception.
void JexClient::NotifyReady(const std::string& location, uint16_t port) {
  Call([&](const std::string& token) {
    return CreateNotifyReadyRequest(location, port, GlobalSettings.unitName, token);
  });
}

void JexClient::GetServerLocation(char* buffer, uint64_t size, uint64_t* needed) {
  // Checked here because this method sends no request and so does not pass through the check in
  // WithRetries.
  if (!connection_) throw JexErrorException(kConnectionError, "client is not connected");
  CopyStringToBuffer(connection_->GetJexLocation(), buffer, size, needed);
}

// The request runs before the buffer size is looked at, so a call that fails for a short buffer
// has already contacted the agent, and the next one does so again.
void JexClient::GetServerId(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(ParseServerId(Call(CreateServerIdRequest)), buffer, size, needed);
}

UpstreamStatus JexClient::GetUpstreamStatus() { return ParseStatus(Call(CreateStatusRequest)); }

// Nothing is cached: each registration getter asks the agent anew, so two getters in a row can
// report different registrations if it changes between them.
RegistrationInfo JexClient::Registration() { return ParseRegistration(Call(CreateGetRegistrationInfoRequest)); }

// An empty server address is what counts as not registered.
bool JexClient::IsRegistered() { return !Registration().server.empty(); }
bool JexClient::RegistrationIsCloud() { return Registration().cloud; }

void JexClient::RegistrationGetServerAddress(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(Registration().server, buffer, size, needed);
}
void JexClient::RegistrationGetClusterId(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(Registration().clusterId, buffer, size, needed);
}
void JexClient::RegistrationGetTenantId(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(Registration().tenantId, buffer, size, needed);
}
void JexClient::RegistrationGetTenantUUID(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(Registration().tenantUUID, buffer, size, needed);
}
void JexClient::RegistrationGetZmqGatewayAddress(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(ParseZmqGateway(Call(CreateZmqGatewayRequest)).address, buffer, size, needed);
}
void JexClient::RegistrationGetZmqGatewayPublicKey(char* buffer, uint64_t size, uint64_t* needed) {
  CopyStringToBuffer(ParseZmqGateway(Call(CreateZmqGatewayRequest)).publicKey, buffer, size, needed);
}

// The parsed result is discarded, but an unreadable reply throws before the refresh.
void JexClient::Register(const std::function<JexRequest(const std::string& token)>& build, bool refresh) {
  ParseRegistration(Call(build));
  if (refresh) RefreshToken();
}

void JexClient::RegisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                        const jex_register_info* info) {
  // Checked up front, before any request goes out. The one-time code is optional and becomes empty
  // text when null.
  Need(user), Need(password);
  Register(
      [&](const std::string& token) {
        return CreateUserCredentialsRegistrationRequest(token, user, password, OrEmpty(one_time_code), info);
      },
      true);
}

void JexClient::RegisterToken(const char* token, const jex_register_info* info) {
  Need(token);
  // Two tokens are involved: bearer authorises this client at the agent, while token is the
  // caller's and goes into the registration itself.
  Register(
      [&](const std::string& bearer) { return CreateRegistationRequest(bearer, std::string("Bearer ") + token, info); },
      false);
}

void JexClient::RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                                     const char* server_url, const jex_register_info* info) {
  Need(refresh_token), Need(client_id), Need(server_url);
  Register(
      [&](const std::string& bearer) {
        return CreateRefreshTokenRegistrationRequest(bearer, refresh_token, client_id, OrEmpty(user_id), server_url,
                                                     info);
      },
      false);
}

void JexClient::RefreshRegistration() {
  Register([](const std::string& bearer) { return CreateRegistationRequest(bearer, "", nullptr); }, false);
}

void JexClient::UnregisterUserCredentials(const char* user, const char* password, const char* one_time_code,
                                          bool force) {
  Need(user), Need(password);
  Call([&](const std::string& bearer) {
    return CreateUnregisterUserCredentialsRequest(bearer, user, password, OrEmpty(one_time_code), force);
  });
}

void JexClient::UnregisterToken(const char* token, bool force) {
  Need(token);
  Call([&](const std::string& bearer) {
    return CreateUnregisterRequest(bearer, std::string("Bearer ") + token, force);
  });
}

void JexClient::Unregister(bool force) {
  Call([&](const std::string& bearer) { return CreateUnregisterRequest(bearer, "", force); });
}

jex_unit_env_t* JexClient::GetUnitEnv(const char* unit) {
  UnitEnv e = ParseEnv(PerformWithRetries(CreateUnitEnvRequest(Need(unit))));
  // Value-initialised so that fields not yet filled are null if a later copy throws and
  // FreeUnitEnv receives a partly filled record. On success the caller owns the record.
  auto* out = new jex_unit_env_t{};
  try {
    out->working_directory = NewCString(e.workingDirectory);
    out->library_directory = NewCString(e.libraryDirectory);
    out->log_directory = NewCString(e.logDirectory);
    out->temp_directory = NewCString(e.tempDirectory);
    out->config_directory = NewCString(e.configDirectory);
  } catch (...) {
    FreeUnitEnv(out);
    throw;
  }
  return out;
}

jex_http_proxy_t* JexClient::GetProxyConfig() {
  ProxyConfig p = ParseProxy(PerformWithRetries(CreateEnvRequest()));
  // Zeroed for the same reason as in GetUnitEnv: the cleanup below may meet a half-filled record.
  auto* out = new jex_http_proxy_t{};
  try {
    out->http = NewCString(p.http);
    out->https = NewCString(p.https);
    out->no_proxy = NewCString(p.noProxy);
  } catch (...) {
    FreeHttpProxy(out);
    throw;
  }
  return out;
}

void JexClient::SetProxyConfig(const jex_http_proxy_t* proxy) {
  Call([&](const std::string& bearer) { return CreatePostProxyRequest(bearer, proxy); });
}

namespace {

// The pauses of clients being made: no client exists yet whose AbortAll could reach them.
// Never destroyed, so that a client made during the process's exit still finds it.
CancellableWaitingRegistry& PausesOfClientsBeingMade() {
  static auto* pauses = new CancellableWaitingRegistry();
  return *pauses;
}

}  // namespace

std::unique_ptr<Client> CreateJexClient() {
  std::shared_ptr<JexConnection> connection;
  // The free function is used because no client exists yet: there is no token to refresh and no
  // sign-in to repeat, only the retries and their pauses.
  tessel::WithRetries([&] { connection = CreateJexConnection(GlobalSettings.socketPath, GlobalSettings.handleLimit); },
                      GlobalSettings.defaultRetryPolicy, PausesOfClientsBeingMade());
  return std::make_unique<JexClient>(std::move(connection));
}

void AbortClientsBeingMade() {
  PausesOfClientsBeingMade().CancelAll();
  AbortConnectionsBeingMade();
}

}  // namespace tessel
