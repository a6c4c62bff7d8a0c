#pragma once
// Reading a failed reply: the agent's error body and the invalid-client test.

#include <string>

#include "tessel_client/jex_exception.h"
#include "tessel_client/request.h"

namespace tessel {

struct AgentErrorFields {
  std::string domain;
  std::string code;
  std::string details;
};

// The JSON error body is read only when a header line is exactly
// "Content-Type: application/json"; otherwise the code is the status in decimal.
AgentErrorFields ParseErrorResponse(const JexResponse& reply);
bool IsInvalidClient(const JexErrorException& e);

}  // namespace tessel
