/*
 * Fetches the pending password requests through a performer and turns the reply text into records.
 * A 2xx body goes on to the parser; another status, a send failure caught here or an unreadable
 * body ends in a thrown Error.
 */
#include "mac_helper_tool/tool/drive_rest_api.h"

#include <vector>

#include "core/common/error_text.h"
#include "mac_helper_tool/tool/helper_log.h"
#include "tessel_client/facade/jex_request.h"

namespace ZentrikDriveRestClient {

std::string JexRequestPerformer::PerformRequest(Ostro::Tessel::HttpMethod method, const std::string& path,
                                                const std::string& body) {
  try {
    auto response = Ostro::Tessel::PerformJexRequest(Ostro::Tessel::CreateJexRequest(method, path, body));
    const std::vector<char> bytes = response.GetBody();
    std::string text(bytes.begin(), bytes.end());
    const unsigned status = response.GetStatusCode();
    if (status >= 200 && status <= 299) return text;
    HELPER_ERROR("[ZENTRIK_DRIVE_REST_CLIENT] Unable to process request:" << text);
    Error error;
    (void)error.fromJson(text);  // no JSON leaves the fields empty
    // Neither handler below catches this type, so it reaches the caller with its details: a 404
    // with {"reason":"Locked"} arrives with that reason and the other fields empty.
    throw error;
  } catch (const Jex::Error& e) {
    HELPER_ERROR("[ZENTRIK_DRIVE_REST_CLIENT] Unable to send tessel request:" << e.Message());
  } catch (const Common::Error& e) {
    HELPER_ERROR("[ZENTRIK_DRIVE_REST_CLIENT] Unable to send tessel request:" << Common::ToStdString(e));
  }
  // Reached only from the two handlers, since the try block returns or throws; the cause stays in
  // the log.
  throw Error();
}

std::vector<std::shared_ptr<PasswordRequest>> ParsePasswordRequestList(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, root)) throw Error();
  std::vector<std::shared_ptr<PasswordRequest>> list;
  if (!root.isArray() && !root.isObject()) return list;
  for (const auto& element : root) {
    auto request = std::make_shared<PasswordRequest>();
    // A null element is readable and adds a record with empty fields, but one bad element, such as
    // the 1 in [1], discards the whole list.
    if (!request->fromJsonValue(element)) throw Error();
    list.push_back(std::move(request));
  }
  return list;
}

std::vector<std::shared_ptr<PasswordRequest>> ZentrikDriveRestApi::GetPasswordRequestList() const {
  return ParsePasswordRequestList(
      performer_->PerformRequest(Ostro::Tessel::HttpMethod::GET, std::string(RootUri) + "/password/requests", ""));
}

}  // namespace ZentrikDriveRestClient
