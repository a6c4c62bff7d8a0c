#pragma once
// Generic requests to the agent through the process's shared client, with failures as the
// core library's errors.

#include <string>

#include "tessel_client/facade/jex_wrappers.h"
#include "tessel_client/facade/tessel.h"

namespace Ostro::Tessel {

// Throw Common::Error (ErrorWithCodes at their own site) for every library failure. An HTTP
// failure status is a response, not an error.
Jex::HttpRequest CreateJexRequest(HttpMethod method, const std::string& path, const std::string& body);
Jex::HttpResponse PerformJexRequest(const Jex::HttpRequest& request);

}  // namespace Ostro::Tessel
