#pragma once
// The account web service's stand-in: signed RequestRPC documents over HTTPS on loopback. It checks
// every request's text (header, one element per line, names in byte order, escaping) and its
// signature against the shared secret, answers every action of the account client, and can be
// scripted to answer other status words, malformed replies, HTTP errors, to drop the connection or
// to take a request and never answer it. It records each request and counts the TCP connections it
// accepted. Used in-process by tests and as the program `account_service` by benchmarks and the
// sandbox.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testpeers::account_service {

struct Recorded {
  int connection = 0;      // 1 for the first TCP connection accepted, and so on
  std::string serverName;  // the name the client asked for in its TLS hello (SNI)
  std::string userAgent;
  std::string path;
  std::string body;  // the request text as received
  std::string action;
  std::map<std::string, std::string> params;  // unescaped values
  bool signatureOk = false;
  std::vector<std::string> problems;  // what in the text breaks the format; empty when sound
};

// A scripted answer for one action, for `times` requests (-1: for ever).
struct Rule {
  std::string status;       // status word answered in place of the action's own
  std::string description;  // with status
  std::string data;         // the Data element's inner XML, with status
  std::string rawReply;     // the whole reply body as given
  int httpStatus = 0;       // an HTTP error status
  bool drop = false;        // close the connection without an answer
  bool hang = false;        // read on and never answer, until the client goes or the peer stops
  int times = -1;
};

struct Account {
  std::string password;
  bool disabled = false;
};

struct Options {
  std::string certPem;  // the server's chain, leaf first
  std::string keyPem;
  std::string secret;  // the 9 signing bytes
  int port = 0;        // 0: the system picks
  // Connections idle this long are closed by the peer (0: never).
  std::chrono::milliseconds idleClose{0};
  // Accept TCP but never answer the TLS handshake.
  bool stallHandshake = false;
  // GetRedirect's registration-server URL for every data center, unescaped (empty: a made-up
  // host per data-center id), so that a sandbox can point the client at its own server.
  std::string redirectUrl;
};

class AccountService {
 public:
  explicit AccountService(Options options);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  int Port() const;
  void AddAccount(const std::string& email, const Account& account);
  void Script(const std::string& action, const Rule& rule);
  void ClearScripts();

  std::vector<Recorded> Requests() const;
  int ConnectionCount() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// The lower-case hexadecimal MD5 of the bytes.
std::string Md5Hex(const std::string& bytes);

}  // namespace testpeers::account_service
