/*
 * Sends a path, headers and a body to one server and returns the reply's body and status. The
 * verbs of HttpTransport meet in Roundtrip, which builds a new request for each call.
 * AuthorizingTransport sends nothing itself: it extends a copy of the request and passes it to the
 * transport it owns, so wrappers can be stacked.
 */
#include "http/client/transport.h"

namespace Ostro::Http {

HttpTransport::HttpTransport(const std::string& baseUrl, unsigned timeout)
    : baseUrl_(baseUrl), client_(CreateRestClient(timeout, "rest-client")) {}

TransportResult HttpTransport::Get(const TransportRequest& r) { return Roundtrip(GET, r); }
TransportResult HttpTransport::Post(const TransportRequest& r) { return Roundtrip(POST, r); }
TransportResult HttpTransport::Put(const TransportRequest& r) { return Roundtrip(PUT, r); }
TransportResult HttpTransport::Delete(const TransportRequest& r) { return Roundtrip(DELETE, r); }

TransportResult HttpTransport::Roundtrip(Method method, const TransportRequest& request) {
  Request::Ptr rest = CreateRequest(baseUrl_ + request.path, method, request.body);
  for (const HttpHeader& header : request.headers) {
    Common::String name;
    Common::String value;
    (void)Common::ConvertFromUtf8(name, header.name.c_str(), header.name.size());
    (void)Common::ConvertFromUtf8(value, header.value.c_str(), header.value.size());
    rest->SetHeader(name, value);
  }
  // The request is given away here, so headers must be set before this line and rest must not be
  // used after it.
  const Response response = client_->PerformRequest(std::move(rest));
  return TransportResult{response.body, response.status};
}

TransportRequest AuthorizingTransport::WrapWithAuth(const TransportRequest& request) const {
  // A copy keeps the caller's request reusable; with two stacked wrappers the inner one's header
  // ends up last.
  TransportRequest copy = request;
  copy.headers.push_back(header_);
  return copy;
}

TransportResult AuthorizingTransport::Get(const TransportRequest& r) { return inner_->Get(WrapWithAuth(r)); }
TransportResult AuthorizingTransport::Post(const TransportRequest& r) { return inner_->Post(WrapWithAuth(r)); }
TransportResult AuthorizingTransport::Put(const TransportRequest& r) { return inner_->Put(WrapWithAuth(r)); }
TransportResult AuthorizingTransport::Delete(const TransportRequest& r) { return inner_->Delete(WrapWithAuth(r)); }

Transport::UniquePtr CreateHttpTransport(const std::string& baseUrl, unsigned timeout) {
  return std::make_unique<HttpTransport>(baseUrl, timeout);
}

// Takes over inner: the caller's pointer is empty afterwards and the inner transport is destroyed
// with the wrapper.
Transport::UniquePtr WrapWithAuthorizingTransport(Transport::UniquePtr&& inner, HttpHeader&& header) {
  return std::make_unique<AuthorizingTransport>(std::move(inner), std::move(header));
}

}  // namespace Ostro::Http
