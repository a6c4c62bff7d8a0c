#pragma once
// The cloud side of the agent client's direct mode: the account lookup, the identity
// service's password and client-credentials tokens, the agent manager's registration,
// confirmation and removal, the reachability checks, and one authorised resource route for
// round trips. Plain HTTP on loopback, or HTTPS with a certificate from a CA that nobody
// trusts. It records every exchange in order, and can be scripted per method and path.
// Used in-process by tests and as the program `direct_cloud`.

#include <memory>
#include <string>
#include <vector>

namespace testpeers::direct_cloud {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::string> headerLines;  // "Name: value", in the order received
  std::string body;
  // The value of the first header of that name (any case), empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// A scripted answer for one method and path, for the next `times` requests (-1: for ever). A
// path that ends in "*" stands for every path that begins with what comes before it.
struct Rule {
  int status = 500;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int times = -1;
};

struct Options {
  bool tls = false;  // HTTPS with an untrusted certificate for 127.0.0.1 and localhost
  int port = 0;      // 0: the system picks
  std::string login = "ann@example.test";
  std::string password = "p@ss word&1";
};

class DirectCloud {
 public:
  explicit DirectCloud(Options opts = {});
  ~DirectCloud();
  DirectCloud(const DirectCloud&) = delete;
  DirectCloud& operator=(const DirectCloud&) = delete;

  std::string Location() const;  // http(s)://127.0.0.1:N
  int Port() const;

  // What the account lookup names as the user's server (default: Location()).
  void SetAccountServer(const std::string& url);
  // The identity service address the registration reply names (default: Location()); the
  // empty text is sent as it is.
  void SetIdpAddress(const std::string& url);
  // Whether the registration reply carries "zmq_gateway" (default: yes).
  void SetGateway(bool present);

  std::vector<Recorded> Requests() const;
  void ClearRequests();
  void Script(const std::string& method, const std::string& path, Rule rule);

  // What the peer issued: the user's token for the password, the agent's OAuth client, the
  // agent's tokens, the registration id, and the id of the registered agent (empty when none).
  std::string UserToken() const;
  std::string ClientId() const;
  std::string ClientSecret() const;
  std::string LastAgentToken() const;
  std::string RegistrationId() const;
  std::string RegisteredAgent() const;
  // Every secret the peer saw or issued, for checking logs.
  std::vector<std::string> Secrets() const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace testpeers::direct_cloud
