#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/client/rest_client.h"

// The small interface the cloud platform calls talk to one server through: a path, headers
// and a body in, the reply's body and status out.
namespace Ostro::Http {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct TransportRequest {
  std::string path;  // appended unchanged to the base URL; may carry a query
  std::vector<HttpHeader> headers;
  std::string body;
};

struct TransportResult {
  std::string body;
  long long status = 0;
};

class Transport : public Interface<Transport> {
 public:
  using UniquePtr = std::unique_ptr<Transport>;
  virtual TransportResult Get(const TransportRequest& request) = 0;
  virtual TransportResult Post(const TransportRequest& request) = 0;
  virtual TransportResult Put(const TransportRequest& request) = 0;
  virtual TransportResult Delete(const TransportRequest& request) = 0;
};

class HttpTransport : public Transport {
 public:
  HttpTransport(const std::string& baseUrl, unsigned timeout);
  TransportResult Get(const TransportRequest& request) override;
  TransportResult Post(const TransportRequest& request) override;
  TransportResult Put(const TransportRequest& request) override;
  TransportResult Delete(const TransportRequest& request) override;

 private:
  TransportResult Roundtrip(Method method, const TransportRequest& request);

  std::string baseUrl_;
  std::unique_ptr<RestClient> client_;
};

// Adds one fixed header to every request of the inner transport, after the caller's own.
class AuthorizingTransport : public Transport {
 public:
  AuthorizingTransport(UniquePtr&& inner, HttpHeader&& header) : inner_(std::move(inner)), header_(std::move(header)) {}
  TransportResult Get(const TransportRequest& request) override;
  TransportResult Post(const TransportRequest& request) override;
  TransportResult Put(const TransportRequest& request) override;
  TransportResult Delete(const TransportRequest& request) override;

 private:
  TransportRequest WrapWithAuth(const TransportRequest& request) const;

  UniquePtr inner_;
  HttpHeader header_;
};

Transport::UniquePtr CreateHttpTransport(const std::string& baseUrl, unsigned timeout);
Transport::UniquePtr WrapWithAuthorizingTransport(Transport::UniquePtr&& inner, HttpHeader&& header);

}  // namespace Ostro::Http
