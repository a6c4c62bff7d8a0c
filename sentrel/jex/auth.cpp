// Key-pair sign-in and the client-credentials token.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "sentrel/jex/client.h"

namespace sentrel::jex {
namespace {

// Turns a key pair into client credentials and those credentials into bearer tokens. An
// AuthMethod's authPerform signs a message with a fresh nonce, posts the proof to /idp/clients and
// gets back an id and secret; the shared-key variant first asks the agent where its key files lie
// and reads them. The token provider then trades the credentials for an access token on every call
// and keeps none. Caching happens a layer above, in Client::tokenForRequest, which stores the
// complete header value in the AuthBundle under its mutex. Errors come back as Result values,
// mostly wrapped with the step that failed.
struct EnvReply {
  std::string tempDirectory;
};
struct ClientCredentialsReply {
  std::string client_id;
  std::string client_secret;
};
struct AccessTokenReply {
  std::string access_token;
};

}  // namespace
}  // namespace sentrel::jex

template <>
struct sentrel::jsonx::Fields<sentrel::jex::EnvReply> {
  static constexpr auto list = std::make_tuple(F("tempDirectory", &sentrel::jex::EnvReply::tempDirectory));
};
template <>
struct sentrel::jsonx::Fields<sentrel::jex::ClientCredentialsReply> {
  static constexpr auto list =
      std::make_tuple(F("client_id", &sentrel::jex::ClientCredentialsReply::client_id),
                      F("client_secret", &sentrel::jex::ClientCredentialsReply::client_secret));
};
template <>
struct sentrel::jsonx::Fields<sentrel::jex::AccessTokenReply> {
  static constexpr auto list = std::make_tuple(F("access_token", &sentrel::jex::AccessTokenReply::access_token));
};

namespace sentrel::jex {
namespace {

// Standard padded base64. Every started group of three bytes takes four characters, so 5 bytes
// need 4 * ((5 + 2) / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the
// string's own terminator and is not part of the result.
std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An empty file is not an error here: it yields an empty string, which LoadKeysBytes then refuses.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

Result<std::shared_ptr<httpx::Client>> SignInClient(const ConnOptions& opts) {
  httpx::ClientConfig cfg;
  // A zero or negative timeout is replaced by 30 s, so a ConnOptions filled in by hand without a
  // usable value still gets a bounded sign-in.
  cfg.Timeout = opts.requestTimeout.count() > 0 ? opts.requestTimeout : std::chrono::seconds(30);
  cfg.IdleConnTimeout = std::chrono::seconds(600);
  cfg.MaxIdleConns = 32;
  return httpx::NewClient(cfg);
}

// Asks the agent for its temp directory, then reads shared.prv and shared.pub from that path on
// the local file system. This works only where the agent's directory is readable by this process.
Result<Keypair> LoadSharedKeys(const std::string& location, const ConnOptions& opts) {
  auto http = SignInClient(opts);
  if (!http) return Wrapf(http.error(), "cannot create http client");
  auto url = httpx::Url::Parse(location + "/api/agent/v1/env");
  if (!url) return Wrapf(url.error(), "cannot get the server environment");
  httpx::Request req = httpx::NewRequest("GET", *url);
  auto resp = (*http)->Do(req);
  if (!resp) return Wrapf(resp.error(), "cannot get the server environment");
  // Whatever the status: the body must be the environment.
  auto body = httpx::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end; the read's own error is what counts
  if (!body) return Wrapf(body.error(), "cannot parse the server response");
  EnvReply env;
  if (Err e = jsonx::DecodeInto(*body, env)) return Wrapf(e, "cannot parse the server response");
  // A reply without tempDirectory, such as {}, leaves the field empty. Going on would look for the
  // key files relative to the current directory.
  if (env.tempDirectory.empty()) return Err::New("cannot get the server environment: empty response");
  auto dir = std::filesystem::path(env.tempDirectory);
  return LoadKeysFiles((dir / "shared.prv").string(), (dir / "shared.pub").string());
}

// Posts without a body: the proof travels in Authorization and the unit name in X-Unit-Name.
// parseResponse accepts status 200 alone, so a 403 comes back as an error with the status line and
// the reply's text.
Result<Credentials> RegisterClient(const std::string& location, const std::string& authorization,
                                   const ConnOptions& opts) {
  auto http = SignInClient(opts);
  if (!http) return Wrapf(http.error(), "cannot create http client");
  auto url = httpx::Url::Parse(location + "/idp/clients");
  if (!url) return url.error();
  httpx::Request req = httpx::NewRequest("POST", *url);
  if (!authorization.empty()) req.header.Set("Authorization", authorization);
  if (std::string unit = UnitName(); !unit.empty()) req.header.Set("X-Unit-Name", unit);
  req.header.Set("User-Agent", UserAgent());
  auto resp = (*http)->Do(req);
  if (!resp) return resp.error();
  ClientCredentialsReply reply;
  if (Err e = parseResponse(*resp, reply)) return e;
  return Credentials{reply.client_id, reply.client_secret};
}

}  // namespace

std::string UserAgent() {
  std::string unit = UnitName();
  return unit.empty() ? "jex-go/1.0" : unit;
}

// Checks just that both texts are present; neither is parsed. A malformed private key therefore
// shows up later, when SignInProof creates the signer.
Result<Keypair> LoadKeysBytes(std::string privatePem, std::string publicPem) {
  if (privatePem.empty() || publicPem.empty()) return Err::New("jex: invalid key bytes");
  return Keypair(rsax::Keys{std::move(privatePem), std::move(publicPem)});
}

// Reads the private key first, so if both files are unreadable the error names the private one.
Result<Keypair> LoadKeysFiles(const std::string& privatePath, const std::string& publicPath) {
  auto prv = ReadFile(privatePath);
  if (!prv) return Wrapf(prv.error(), "jex: open private key file");
  auto pub = ReadFile(publicPath);
  if (!pub) return Wrapf(pub.error(), "jex: open public key file");
  return LoadKeysBytes(std::move(*prv), std::move(*pub));
}

uint64_t SignInNonce() {
  // A guessable nonce would let a recorded proof be predicted; draw it from the system's
  // cryptographic source.
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // Reached when RAND_bytes reports failure: two draws fill the upper and lower 32 bits.
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  // Clears the top bit, so the value also fits a signed 64-bit integer.
  return v & 0x7fffffffffffffffULL;
}

Result<std::string> SignInProof(const std::string& privatePem, uint64_t nonce) {
  if (privatePem.empty()) return Err::New("jex: invalid keypair");
  auto signer = rsax::CreateSigner(privatePem);
  if (!signer) return signer.error();
  // The nonce is printed in hex without leading zeros: unit "monitoring" and nonce 255 give
  // "monitoring:ff". An empty unit name leaves the colon in front, as in ":ff".
  std::string message = fmt::format("{}:{:x}", UnitName(), nonce);
  auto sig = (*signer)->Sign(message);
  if (!sig) return sig.error();
  // The signature covers the raw message, not its base64 form. Base64 has no dot in its alphabet,
  // so the two dots split the value without ambiguity.
  return "Bearer pki." + Base64(message) + "." + Base64(*sig);
}

// Draws a new nonce for each sign-in, so two sign-ins with the same key send different proofs.
// Only the private half of the pair is used.
Result<Credentials> AuthKeypair::authPerform(const std::string& location, const ConnOptions& opts) const {
  auto proof = SignInProof(pair_.PrivateKey(), SignInNonce());
  if (!proof) return proof.error();
  return RegisterClient(location, *proof, opts);
}

// Reads the keys again on each call, so a pair the agent has replaced is picked up at the next
// sign-in. The loaded pair lives in a temporary AuthKeypair and is dropped afterwards.
Result<Credentials> AuthSharedKeypair::authPerform(const std::string& location, const ConnOptions& opts) const {
  auto keys = LoadSharedKeys(location, opts);
  if (!keys) return Wrapf(keys.error(), "jex: cannot load shared keys");
  return AuthKeypair(std::move(*keys)).authPerform(location, opts);
}

namespace {

class OAuthTokenProvider final : public TokenProvider {
 public:
  OAuthTokenProvider(std::string url, Credentials creds, std::shared_ptr<httpx::Client> http)
      : url_(std::move(url)), creds_(std::move(creds)), http_(std::move(http)) {}

  // Returns the bare access token. An empty 200 body gives an empty string rather than a decoding
  // error; getBearerToken turns that into its own error.
  Result<std::string> getToken() {
    auto url = httpx::Url::Parse(url_ + "/idp/token");
    if (!url) return url.error();
    httpx::Request req =
        httpx::NewRequest("POST", *url, std::make_shared<const std::string>("grant_type=client_credentials"));
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // HTTP Basic form: id "id" and secret "pw" are joined as "id:pw" and sent as "Basic aWQ6cHc=".
    req.header.Set("Authorization", "Basic " + Base64(creds_.clientId + ":" + creds_.clientSecret));
    auto resp = http_->Do(req);
    if (!resp) return resp.error();
    if (resp->status == 401) {
      // The agent no longer knows these credentials (it restarted with new ones, say).
      httpx::DrainAndClose(resp->body.get());
      // Kept apart from the other statuses so that a caller can recognise it with Is and sign in
      // again, which a plain text error would not allow.
      return ErrTokenRefused();
    }
    if (resp->status != 200) {
      httpx::DrainAndClose(resp->body.get());
      return Errorf("invalid response status: {}", resp->status);
    }
    auto body = httpx::ReadAll(*resp->body);
    (void)resp->body->Close();  // read to its end; the read's own error is what counts
    if (!body) return body.error();
    if (body->empty()) return std::string();
    AccessTokenReply reply;
    if (Err e = jsonx::DecodeInto(*body, reply)) return e;
    return reply.access_token;
  }

  Result<std::string> getBearerToken() override {
    auto t = getToken();
    if (!t) return t.error();
    // "Bearer " alone would be cached and sent with every request, each one refused.
    if (t->empty()) return Err::New("jex: the agent issued an empty access token");
    return "Bearer " + *t;
  }

 private:
  std::string url_;
  Credentials creds_;
  std::shared_ptr<httpx::Client> http_;
};

}  // namespace

const Err& ErrTokenRefused() {
  // One object, built on first use and shared by all callers, so the error returned by getToken
  // and the one a caller compares with are the same value.
  static const Err e = Err::New("invalid response status: 401");
  return e;
}

std::shared_ptr<TokenProvider> NewOAuthTokenProvider(std::string url, Credentials creds,
                                                     std::shared_ptr<httpx::Client> http) {
  return std::make_shared<OAuthTokenProvider>(std::move(url), std::move(creds), std::move(http));
}

// Returns the cached header value, "Bearer " included, or fetches one and stores it. A client
// without auth gets an empty string, not an error. A failed fetch leaves the cache empty, so the
// next request tries again.
Result<std::string> Client::tokenForRequest() const {
  if (!auth_) return std::string();
  {
    std::lock_guard lk(auth_->mx);
    if (!auth_->lastToken.empty()) return auth_->lastToken;
  }
  // The lock is released during the network call so that a slow agent does not block other users
  // of the bundle. Threads that find the cache empty together may each fetch a token; the last one
  // stored stays.
  auto t = auth_->prov->getBearerToken();
  if (!t) return t.error();
  std::lock_guard lk(auth_->mx);
  auth_->lastToken = *t;
  return *t;
}

Result<std::string> Client::AuthToken() const {
  // A default-constructed Client has no bundle, so both pointers are tested before use.
  if (!auth_ || !auth_->prov) return Err::New("no auth provider");
  return auth_->prov->getBearerToken();
}

}  // namespace sentrel::jex
