/*
 * Builds generic requests and sends them through the shared client, turning a Jex::Error into the
 * core library's error where it is caught.
 */
#include "tessel_client/facade/jex_request.h"

#include <vector>

namespace Ostro::Tessel {

Jex::HttpRequest CreateJexRequest(HttpMethod method, const std::string& path, const std::string& body) {
  try {
    return Jex::CreateRequest(HttpMethodName(method), path, std::vector<char>(body.begin(), body.end()));
  } catch (const Jex::Error& e) {
    throw JexErrorToCommonError(COMMON_LINE_TAG, e);
  }
}

Jex::HttpResponse PerformJexRequest(const Jex::HttpRequest& request) {
  try {
    // GetClient sits inside the try because it may have to connect first.
    return GetClient()->HttpRoundTrip(request);
  } catch (const Jex::Error& e) {
    throw JexErrorToCommonError(COMMON_LINE_TAG, e);
  }
}

}  // namespace Ostro::Tessel
