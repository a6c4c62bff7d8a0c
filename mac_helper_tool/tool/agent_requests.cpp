// The per-user half of performJexRequest: one generic request to the local agent through the
// process's shared agent client, its answer turned into the reply's (body, error) pair.
#include <exception>
#include <vector>

#include "core/common/string.h"
#include "mac_helper_tool/protocol/helper_errors.h"
#include "mac_helper_tool/tool/helper_log.h"
#include "mac_helper_tool/tool/per_user_work.h"
#include "tessel_client/facade/jex_request.h"

namespace Harbrix {

namespace {

using Ostro::Tessel::HttpMethod;

// Compared exactly, in this order; every other text, "GET" and "get" included, is a GET.
HttpMethod MethodCode(const std::string& method) {
  if (method == "POST") return HttpMethod::POST;
  if (method == "PUT") return HttpMethod::PUT;
  if (method == "DELETE") return HttpMethod::DELETE;
  if (method == "PATCH") return HttpMethod::PATCH;
  return HttpMethod::GET;
}

bool IsUtf8(const std::string& text) {
  Common::String ignored;
  return Common::ConvertFromUtf8(ignored, text.data(), text.size());
}

}  // namespace

JexResponse PerformJexRequest(const std::string& method, const std::string& path, const std::string& body) {
  HELPER_DEBUG("Performing " << method << " jex request to " << path);
  std::string error;
  try {
    auto request = Ostro::Tessel::CreateJexRequest(MethodCode(method), path, body);
    auto response = Ostro::Tessel::PerformJexRequest(request);
    const std::vector<char> bytes = response.GetBody();
    const std::string text(bytes.begin(), bytes.end());
    const unsigned status = response.GetStatusCode();
    // A reply that cannot travel as text, or a failure without a body to say why, is still a
    // failure: the caller must never take it for an empty success.
    if (!IsUtf8(text)) {
      error = "The agent's reply (HTTP status " + std::to_string(status) + ") is not UTF-8 text";
    } else if (status >= 200 && status <= 299) {
      if (text.empty()) return {std::nullopt, std::nullopt};
      return {text, std::nullopt};
    } else {
      error = text.empty() ? "The agent answered with HTTP status " + std::to_string(status) : text;
    }
  } catch (const Jex::Error& e) {
    error = e.Message();
    if (error.empty() || !IsUtf8(error)) error = "Unknown jex exception occurred";
  } catch (...) {
    error = "Unknown exception occurred";
  }
  HELPER_ERROR("Unable to perform " << method << " jex request to " << path << ": " << error);
  return {std::nullopt, HelperError(error)};
}

}  // namespace Harbrix
