// The small REST client of the local agent's drive API: its requests go through a performer,
// by default the agent request facade, and its failures are thrown as the API's error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mac_helper_tool/tool/drive_rest_records.h"
#include "tessel_client/facade/tessel.h"

namespace ZentrikDriveRestClient {

class RequestPerformer {
 public:
  virtual ~RequestPerformer() = default;
  // The body of a 2xx reply; anything else throws Error.
  virtual std::string PerformRequest(Ostro::Tessel::HttpMethod method, const std::string& path,
                                     const std::string& body) = 0;
};

// Over the process's shared agent client.
class JexRequestPerformer : public RequestPerformer {
 public:
  std::string PerformRequest(Ostro::Tessel::HttpMethod method, const std::string& path,
                             const std::string& body) override;
};

class ZentrikDriveRestApi {
 public:
  ZentrikDriveRestApi() : performer_(std::make_shared<JexRequestPerformer>()) {}
  explicit ZentrikDriveRestApi(std::shared_ptr<RequestPerformer> performer) : performer_(std::move(performer)) {}

  // The pending password requests, in the agent's order; throws Error when the agent fails
  // or its reply cannot be read.
  std::vector<std::shared_ptr<PasswordRequest>> GetPasswordRequestList() const;

 private:
  std::shared_ptr<RequestPerformer> performer_;
};

// The list from a reply text: an array's elements, an object's member values, nothing for
// any other JSON value. Throws a default Error when the text is no JSON or an element is
// unreadable.
std::vector<std::shared_ptr<PasswordRequest>> ParsePasswordRequestList(const std::string& text);

}  // namespace ZentrikDriveRestClient
