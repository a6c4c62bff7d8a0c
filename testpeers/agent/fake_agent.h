#pragma once
// The fake local agent: serves over a Unix socket and loopback TCP what the agent's units use
// (status, env with the shared key pair, key-pair sign-in, client-credential tokens, OpenID
// configuration and key set, units and readiness, the relayed protection-service state, id
// and registration). It records every request, can be scripted per path, revokes what it
// issued, and mints user-interface tokens. Used in-process by tests and as the program
// `fake_agent` by end-to-end tests and the sandbox.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testpeers::agent {

struct Recorded {
  std::string transport;  // "tcp" or "unix"
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  // As received: the request line, the header lines in their order and spelling, and the
  // connection (numbered from 1 per agent in accept order) that carried them.
  std::string requestLine;
  std::vector<std::string> headerLines;
  uint64_t connection = 0;
  std::string Header(const std::string& lower_name) const;
};

// A scripted answer for one method and path. It applies after `after` matching requests
// passed untouched, for `times` requests (-1: for ever).
struct Rule {
  int status = 0;  // 0 with a delay: wait, then answer normally
  std::string body;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without an answer
  int times = -1;
  int after = 0;
  bool http09 = false;  // answer the body alone, without status line or headers, and close
  bool close = false;   // answer, then close the connection without announcing it
};

// An agent error reply: the JSON error body with its "Content-Type: application/json" line.
Rule AgentError(int status, const std::string& domain, const std::string& code, const std::string& msg = "");

struct Scope {
  std::string tid;
  std::string rn;
  std::string rp;
  std::string role;
};

struct Mint {
  std::string alg = "RS256";       // RS256/384/512, HS256, none
  std::optional<std::string> kid;  // default: the current signing key's
  std::optional<std::string> iss;  // default: the issuer
  std::optional<int64_t> exp;      // default: now + 1 h
  bool omitExp = false;
  std::optional<int64_t> nbf;
  std::vector<Scope> scope;
  bool unpublishedKey = false;  // sign with a key the key set does not hold
};

struct Options {
  std::string dataDir;  // the agent's data folder; a fresh temporary one when empty
  bool tcp = true;
  int tcpPort = 0;  // 0: the system picks
  bool unixSocket = true;
  bool protectionService = true;  // the unit list holds the protection service
  bool writeServiceInfo = true;
  std::string issuer = "tessel-idp";
  // The server the machine's registration names.
  std::string registrationServer = "https://cloud.invalid";
  // With a tenant, the registration names it and the global tokens (the exchange of an access
  // token) carry it as the tenant viewer's tenant.
  std::string tenant;
  // The key that signs the tokens (PEM); a fresh one when empty.
  std::string signingKeyPem;
};

class FakeAgent {
 public:
  explicit FakeAgent(Options opts = {});
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::string Location() const;  // http://127.0.0.1:N
  int Port() const;
  std::string DataDir() const;
  std::string SocketPath() const;       // <data>/var/run/tessel/tessel.sock
  std::string ServiceInfoFile() const;  // <data>/var/run/tessel/tessel.info
  std::string TempDirectory() const;    // reported by env; holds shared.prv and shared.pub
  std::string Issuer() const;

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& method, const std::string& path) const;
  size_t Count(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests of that method and path arrived.
  bool WaitFor(const std::string& method, const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();

  void Script(const std::string& method, const std::string& path, Rule rule);
  void ClearScripts();

  // Every access token and client credential issued so far stops working.
  void RevokeTokens();
  std::string MintToken(const Mint& m = {}) const;
  std::string MintRole(const std::string& role, const std::string& ns = "monitoring") const;
  // A new signing key; with keepKid it is published under the old key id.
  void RotateSigningKey(bool keepKid);
  void SetUnits(std::vector<std::string> names);
  void SetQrxState(std::string json);
  // An account for client registration with HTTP Basic (POST /idp/clients over TCP).
  void AddUser(const std::string& name, const std::string& password);
  // What the last POST /api/agent/v1/env/proxy stored; empty before.
  std::string PostedProxy() const;
  // Every secret the fake handed out or saw (client secrets, access tokens, sign-in
  // signatures), for tests that check logs never show them.
  std::vector<std::string> Secrets() const;
  // The location each unit announced through its readiness PUT.
  std::map<std::string, std::string> Ready() const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace testpeers::agent
