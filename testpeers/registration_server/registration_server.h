#pragma once
// A data center's registration server as a stand-in: XML-RPC over HTTPS on loopback. It checks
// every request's raw body (the client id must stand byte for byte in the first base64 element),
// verifies certificate requests (signature, version, subject, key size, exponent), issues
// certificates from its own test storage CA, answers certificate lists, revocation, forgetting, the
// data-center address and account information, and can be scripted to answer faults, HTTP errors,
// raw bodies, to drop the connection or to take a request and never answer. It records every
// request. Used in-process by tests and as the program `registration_server` by benchmarks and the
// sandbox.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testpeers::registration_server {

// What the peer found in a certificate request.
struct RequestCheck {
  bool parsed = false;
  bool signatureOk = false;  // verifies with the request's own key
  bool md5 = false;          // signed with MD5
  long version = -1;
  int keyBits = 0;
  unsigned long exponent = 0;
  std::vector<std::string> subject;  // "shortName=value", in order
};

struct Recorded {
  int connection = 0;
  std::string path;
  std::string body;  // as received
  std::string method;
  std::string clientIdRaw;  // the first base64 element's text, as sent
  bool clientIdOk = false;
  std::vector<std::string> stringParams;  // the string parameters after the client id
  RequestCheck request;                   // CreateAccountCertificate only
  std::vector<std::string> problems;
};

// A scripted answer for one method, for `times` requests (-1: for ever).
struct Rule {
  int faultCode = 0;  // with faultString: a fault reply
  std::string faultString;
  bool faultWithoutCode = false;
  bool faultWithoutString = false;
  std::string rawResponse;  // the whole response body as given
  int httpStatus = 0;
  bool drop = false;
  bool hang = false;  // read on and never answer, until the client goes or the peer stops
  int times = -1;
};

struct Certificate {
  std::string name;
  std::string serial;
  std::string created;  // dateTime text
};

struct Options {
  std::string certPem;  // the server's chain, leaf first
  std::string keyPem;
  std::string clientId;  // the base64 text every request must carry first
  std::string datacenterAddress = "storage.example.test:44445";
  int quotaMiB = 100;
  int files = 7;
  std::string expiration = "20240101T12:34:56";
  int port = 0;
};

class RegistrationServer {
 public:
  explicit RegistrationServer(Options options);
  ~RegistrationServer();
  RegistrationServer(const RegistrationServer&) = delete;
  RegistrationServer& operator=(const RegistrationServer&) = delete;

  int Port() const;
  // The storage CA that signs issued certificates, PEM.
  std::string StorageCaPem() const;
  void Script(const std::string& method, const Rule& rule);
  void ClearScripts();
  void AddCertificate(const Certificate& certificate);
  std::vector<Certificate> Certificates() const;
  std::vector<Recorded> Requests() const;
  int ConnectionCount() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace testpeers::registration_server
