#pragma once
// The cloud platform's REST API as a stand-in, over HTTP or HTTPS on loopback: the account's
// applications and a tenant's offering items, each only for a request that carries one of the
// accepted bearer tokens (tokens minted by the fake agent) or a token the trusted key signed;
// 401 otherwise. Any path can be scripted to answer another status or body, or to take the
// request and never answer it. It records each
// request.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace testpeers::cloud_platform {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::string> headerLines;
  std::string body;
  bool authorized = false;
};

struct Rule {
  int status = 200;
  std::string body;
  int times = -1;     // -1: for ever
  bool hang = false;  // read on and never answer, until the client goes or the peer stops
};

struct Options {
  std::set<std::string> acceptedTokens;
  // A public key (PEM): a JSON Web Token it signed with RS256 is accepted until it expires.
  std::string trustedKeyPem;
  // With both set, the peer speaks HTTPS.
  std::string certPem;
  std::string keyPem;
  std::string backupApiBase = "/api/backup/";
  std::vector<std::string> offeringItems = {"storage", "backup", "storage"};
  int port = 0;
};

class CloudPlatform {
 public:
  explicit CloudPlatform(Options options);
  ~CloudPlatform();
  CloudPlatform(const CloudPlatform&) = delete;
  CloudPlatform& operator=(const CloudPlatform&) = delete;

  int Port() const;
  // http://127.0.0.1:N or https://localhost:N
  std::string BaseUrl() const;
  // Answers for this exact target (path and query).
  void Script(const std::string& target, const Rule& rule);
  std::vector<Recorded> Requests() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace testpeers::cloud_platform
